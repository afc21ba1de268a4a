// One tracking event: type, timestamp, link and stitch identifiers, values lists.
#pragma once
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "events/TTValuesList.h"
#include "tracking/tracking_api.h"

namespace trelmon::domains::mb::userexit {

// Built on one broker thread, then handed to the writer and only read from then on
// (by send(), on the broker thread or the writer's). Held by shared pointers.
class TTEvent {
 public:
  typedef boost::shared_ptr<char[]> Text;  // NUL-terminated text
  typedef boost::shared_ptr<TTValuesList> List;

  // Stores the type and takes the timestamp (setTimestamp()).
  explicit TTEvent(int32_t type);
  ~TTEvent();
  TTEvent(const TTEvent&) = delete;
  TTEvent& operator=(const TTEvent&) = delete;

  // Asks the tracking library for the current time; 0.0 when that is not possible.
  void setTimestamp();

  // Each replaces the stored pointer (an empty one clears the field).
  void setHorizontalContext(List list);
  void setHorizontalLinkId(Text id);
  void setHorizontalStitchIds(List list);
  void setTransactionData(List list);
  void setTransactionId(Text id);
  void setVerticalContext(List list);
  void setVerticalLinkId(Text id);
  void setVerticalStitchIds(List list);

  // Hands the event to the tracking library over the writer's connection (null does
  // nothing). False when the library answered non-zero (logged): it did not take the
  // event, and the caller may hand it over again. An unbound library is logged and
  // gives true, since no retry can help; any other exception from the library passes
  // to the caller.
  bool send(ConnectionSettings* settings) const;

  // The record send() hands over; it borrows this event's texts and nodes.
  void fillRecord(EventRecord* record) const;
  // Writes the record's lines at INFO.
  void log(const EventRecord& record) const;
  // A value as the record printout shows it: the text when every byte is printable,
  // otherwise each byte as a signed 8-bit number in "%X " form. The hexadecimal form
  // holds at most 255 characters: bytes that do not fit are left off and "..." ends it.
  static std::string printable(const ValueNode& node);

  int32_t getType() const { return type_; }
  const TrackingTimestamp& getTimestamp() const { return timestamp_; }

 private:
  List horizontalContext_;
  Text horizontalLinkId_;
  List horizontalStitchIds_;
  TrackingTimestamp timestamp_;
  List transactionData_;
  Text transactionId_;
  int32_t type_;
  List verticalContext_;
  Text verticalLinkId_;
  List verticalStitchIds_;
};

}  // namespace trelmon::domains::mb::userexit
