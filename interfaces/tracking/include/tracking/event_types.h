/* The types of tracking event: the exit makes events of these types, the tracking
   server stores them and its readers tell them apart. The type travels as the
   record's signed 32-bit "type" field. */
#ifndef TRELMON_TRACKING_EVENT_TYPES_H
#define TRELMON_TRACKING_EVENT_TYPES_H

/* One line per type: X(name, value, label, what the event stands for). The label is
   what every reader shows for the type (query, flowtrail, the viewer). Code that needs
   a table of the types (names to show, a check of a stored value) derives it from this
   list. */
#define TRACKING_EVENT_TYPES(X)                                                                   \
  X(TRACKING_EVENT_OTHER_INPUT, 0, "other input", "a message arrived at an input node of another kind") \
  X(TRACKING_EVENT_REPLY, 2, "reply", "a reply came back at the source side")                     \
  X(TRACKING_EVENT_OUTPUT, 3, "output", "a message went out at the target side")                  \
  X(TRACKING_EVENT_END, 4, "end", "the transaction that ends the flow's pass")                    \
  X(TRACKING_EVENT_INPUT, 5, "input", "a message arrived at a queue, JMS, web-service or SOAP input node")

#define TRACKING_EVENT_TYPE_ENUMERATOR(name, value, label, meaning) name = value,
typedef enum TrackingEventType {
  TRACKING_EVENT_TYPES(TRACKING_EVENT_TYPE_ENUMERATOR)
} TrackingEventType;
#undef TRACKING_EVENT_TYPE_ENUMERATOR

/* The label of a type, or "unknown" for a value no event type has. */
static inline const char* trackingEventTypeLabel(int type) {
#define TRACKING_EVENT_TYPE_LABEL(name, value, label, meaning) \
  if (type == (value)) return label;
  TRACKING_EVENT_TYPES(TRACKING_EVENT_TYPE_LABEL)
#undef TRACKING_EVENT_TYPE_LABEL
  return "unknown";
}

#endif
