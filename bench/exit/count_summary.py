#!/usr/bin/env python3
"""Summarises a callgrind run of exit_bench as instructions a message.

Reads `callgrind_annotate --tree=caller --inclusive=yes --threshold=100` on standard
input and prints, divided by the messages that passed the exit (the calls of its
input callback): the exit's four callbacks on the broker threads, the stand-in
broker's plug-in functions (cci*, cni*) called inside them, the exit's steps that
cost most, and the background threads (the plug-in's writer and delivery, the
tracking library's I/O thread).

Instruction counts do not move with the load of the machine, so two builds can be
compared on a busy one; they do not weigh cache misses, atomic instructions or
system calls, which CPU time does.
"""
import collections
import re
import sys

LINE = re.compile(r"^\s*([\d,]+) \([ \d.]+%\)\s+([*<>])\s+(.*?)(?: \((\d[\d,]*)x\))?(?: \[[^\]]*\])?\s*$")

# The exit's steps worth a line of their own, by function name.
STEPS = [
    "UserExit::inputMessageCallback", "UserExit::propagatedMessageCallback",
    "UserExit::nodeCompletionCallback", "UserExit::transactionEventCallback",
    "LocalEnvironment::visitZKDestinations", "UserExit::queueStitchList", "UserExit::newEvent",
    "TTEventWriter::send", "UserExit::createFlowIdentifier", "UserExit::createFlowName",
    "NodeContext::getNodeType", "CciXml::findChild", "UcsNames::of", "TTValuesList::add",
    "UserExit::addZKMBID", "TTEvent::setTimestamp",
]


def function_name(text):
    """'path/file.cpp:ns::f(args) const' or '???:ns::f(args)' -> 'ns::f'."""
    text = re.sub(r"^(?:\?\?\?|[^:]*?\.[A-Za-z]+):", "", text)
    text = text.replace("(anonymous namespace)", "{anonymous}")
    return re.sub(r"\(.*$", "", text).strip()


def main():
    inclusive = collections.defaultdict(int)  # the largest of a function's entries
    calls = collections.defaultdict(int)      # calls into a function, from its callers
    callers = []
    for line in sys.stdin:
        m = LINE.match(line)
        if not m:
            callers = []
            continue
        cost = int(m.group(1).replace(",", ""))
        name = function_name(m.group(3))
        if m.group(2) == "<":
            callers.append(int(m.group(4).replace(",", "")) if m.group(4) else 0)
        elif m.group(2) == "*":
            inclusive[name] = max(inclusive[name], cost)
            calls[name] = max(calls[name], sum(callers))
            callers = []

    messages = calls.get("trelmon::domains::mb::userexit::UserExit::inputMessageCallbackWrapper", 0)
    if messages == 0:
        sys.exit("count_summary: no call of the exit's input callback in the profile")

    def total(pattern):
        return sum(v for k, v in inclusive.items() if re.search(pattern, k))

    plugin_functions = re.compile(r"^(cci|cni)\w+$")
    callbacks = total(r"UserExit::\w+CallbackWrapper$")
    broker = total(plugin_functions.pattern)
    broker_calls = sum(n for k, n in calls.items() if plugin_functions.match(k))
    print(f"messages through the exit: {messages}")
    print(f"broker threads, the exit's callbacks: {callbacks / messages:8.0f} instructions a message")
    print(f"  the stand-in broker's calls inside them: {broker / messages:8.0f} "
          f"({100.0 * broker / max(callbacks, 1):.0f}%) in {broker_calls / messages:.1f} calls")
    for step in STEPS:
        value = total(re.escape(step) + "$")
        if value:
            print(f"  {step:44s} {value / messages:8.0f}")
    writer = total(r"userexit::\{anonymous\}::threadEntry$")
    io = total(r"evsink::Link::ioLoop$")
    print(f"background threads: the writer and the delivery {writer / messages:8.0f}, "
          f"the tracking library's I/O {io / messages:8.0f}")


if __name__ == "__main__":
    main()
