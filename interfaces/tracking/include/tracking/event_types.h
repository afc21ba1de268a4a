/* The types of tracking event: the exit makes events of these types, the tracking
   server stores them and its readers tell them apart. The type travels as the
   record's signed 32-bit "type" field. */
#ifndef TRELMON_TRACKING_EVENT_TYPES_H
#define TRELMON_TRACKING_EVENT_TYPES_H

/* One line per type: X(name, value, what the event stands for). Code that needs a
   table of the types (names to show, a check of a stored value) derives it from this
   list. */
#define TRACKING_EVENT_TYPES(X)                                                          \
  X(TRACKING_EVENT_OTHER_INPUT, 0, "a message arrived at an input node of another kind") \
  X(TRACKING_EVENT_REPLY, 2, "a reply came back at the source side")                     \
  X(TRACKING_EVENT_OUTPUT, 3, "a message went out at the target side")                   \
  X(TRACKING_EVENT_END, 4, "the transaction that ends the flow's pass")                  \
  X(TRACKING_EVENT_INPUT, 5, "a message arrived at a queue, JMS, web-service or SOAP input node")

#define TRACKING_EVENT_TYPE_ENUMERATOR(name, value, meaning) name = value,
typedef enum TrackingEventType {
  TRACKING_EVENT_TYPES(TRACKING_EVENT_TYPE_ENUMERATOR)
} TrackingEventType;
#undef TRACKING_EVENT_TYPE_ENUMERATOR

#endif
