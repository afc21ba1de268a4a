#!/usr/bin/env python3
"""Summarises `perf script` output of an exit_bench run by thread role.

Reads the text of `perf script -F comm,pid,tid,ip,sym,dso` (call chains included) on
standard input and prints, for each role, its share of the samples and its top
symbols by self time (the sampled frame) and by children (every symbol on the chain,
counted once per sample), then self time by library. For the broker threads it also
prints the part spent inside the plug-in's callbacks (samples with a frame of
libflowtap.so), split the same way: that part is what the exit costs where the broker
waits, including the broker calls made for it.

Roles, decided per thread: exit_bench's main thread only starts runs and polls the
store; a thread with any sample inside the broker model's flows is a broker thread;
every other thread of exit_bench is a background thread (the plug-in's writer and
delivery, the tracking library's I/O); ttserver is the receiving server.
"""
import argparse
import collections
import re
import sys

# A frame of the broker model's per-thread work (its loop may be inlined into the
# thread's function; the flows and the exit calls are not).
BROKER_WORK = re.compile(r"brokersim::(Model::runThread|Flow::|Exits::)")
PLUGIN = "libflowtap.so"
HEADER = re.compile(r"^(\S.*?)\s+(\d+)/(\d+)\s*$")
FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*)\s+\(([^()]*)\)\s*$")
BACKGROUND = "background threads (writer, delivery, tracking library)"
MAIN = "exit_bench main (polls the store)"


def strip_parameters(symbol):
    """Drops the parameter list at the end, parentheses balanced."""
    if not symbol.endswith(")"):
        return symbol
    depth = 0
    for i in range(len(symbol) - 1, 0, -1):
        if symbol[i] == ")":
            depth += 1
        elif symbol[i] == "(":
            depth -= 1
            if depth == 0:
                # "operator()" keeps its own parentheses.
                return symbol[:i] if not symbol[:i].endswith("operator") else symbol[:i] + "()"
    return symbol


def short(symbol, width):
    # Template arguments and parameter lists say little in a profile table.
    text = strip_parameters(symbol)
    depth, kept = 0, []
    for c in text:
        if c == "<":
            depth += 1
            if depth == 1:
                kept.append("<>")
        elif c == ">":
            depth = max(0, depth - 1)
        elif depth == 0:
            kept.append(c)
    text = "".join(kept)
    return text if len(text) <= width else text[: width - 1] + "~"


def library(dso):
    if dso.startswith("[kernel"):
        return "kernel"
    if dso == "inlined":
        return "inlined"
    name = dso.rsplit("/", 1)[-1]
    return re.sub(r"\.so[.0-9]*$", ".so", name)


def resolve_inlined(frames):
    """An inlined frame belongs to the library of the real frame it was inlined
    into, the next one towards the root (frames are leaf first)."""
    resolved, owner = [], "unknown"
    for symbol, lib in reversed(frames):
        if lib == "inlined":
            lib = owner
        else:
            owner = lib
        resolved.append((symbol, lib))
    resolved.reverse()
    return resolved


def read_samples(stream):
    """Yields (comm, pid, tid, [(symbol, library), ...] leaf first)."""
    comm = pid = tid = None
    frames = []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if comm is not None:
                yield comm, pid, tid, resolve_inlined(frames)
            comm, frames = None, []
            continue
        header = HEADER.match(line)
        if header and comm is None:
            comm, pid, tid = header.group(1), int(header.group(2)), int(header.group(3))
            continue
        frame = FRAME.match(line)
        if frame and comm is not None:
            symbol = re.sub(r"\+0x[0-9a-f]+$", "", frame.group(2))
            frames.append((symbol, library(frame.group(3))))
    if comm is not None:
        yield comm, pid, tid, resolve_inlined(frames)


def print_group(title, group, total, args):
    count = len(group)
    selfs = collections.Counter(short(f[0][0], args.width) for f in group)
    children = collections.Counter()
    for frames in group:
        children.update({short(s, args.width) for s, _ in frames})
    libraries = collections.Counter(f[0][1] for f in group)
    print(f"== {title}: {count} samples, {100.0 * count / total:.1f}% of {args.of}")
    print(f"   {'self':>6}  {'children':>8}  symbol")
    for symbol, n in selfs.most_common(args.top):
        print(f"   {100.0 * n / count:5.1f}%  {100.0 * children[symbol] / count:7.1f}%  {symbol}")
    print("   top by children:")
    for symbol, n in children.most_common(args.top):
        print(f"   {100.0 * selfs[symbol] / count:5.1f}%  {100.0 * n / count:7.1f}%  {symbol}")
    print("   self by library: " + ", ".join(
        f"{lib} {100.0 * n / count:.1f}%" for lib, n in libraries.most_common(8)))
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--width", type=int, default=60)
    args = parser.parse_args()

    samples = list(read_samples(sys.stdin))
    broker_tids = {tid for _, pid, tid, frames in samples
                   if tid != pid and any(BROKER_WORK.search(s) for s, _ in frames)}

    def role(comm, pid, tid):
        if comm.startswith("ttserver"):
            return "ttserver"
        if pid == tid:
            return MAIN
        if tid in broker_tids:
            return "broker threads"
        return BACKGROUND

    groups = collections.defaultdict(list)
    for comm, pid, tid, frames in samples:
        if frames:
            groups[role(comm, pid, tid)].append(frames)
    total = sum(len(g) for g in groups.values())
    if total == 0:
        print("perf_summary: no samples with call chains", file=sys.stderr)
        return 1

    for name in ["broker threads", BACKGROUND, "ttserver", MAIN]:
        if groups.get(name):
            args.of = "all"
            print_group(name, groups[name], total, args)
        if name == "broker threads" and groups.get(name):
            inside = [f for f in groups[name] if any(lib == PLUGIN for _, lib in f)]
            if inside:
                args.of = "the broker threads"
                print_group("broker threads inside the exit's callbacks", inside,
                            len(groups[name]), args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
