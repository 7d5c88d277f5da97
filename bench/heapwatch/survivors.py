#!/usr/bin/env python3
"""What stayed between heapwatch dumps (see heapwatch.c).

  survivors.py DUMP... [--library NAME] [--top N]

Without --library: for each library, the first frame of a stack outside the C and C++
runtimes and GLib's allocation, the bytes and allocations live in each dump, the largest
growth first. With --library: that library's stacks that grew most, each frame named by
addr2line (a library without symbols gives the nearest exported name, which may be
another function's).
"""
import argparse
import collections
import functools
import subprocess

RUNTIME = ('libglib', 'libgobject', 'libc.so', 'libstdc++', 'heapwatch')


def load(paths):
    stacks, dumps = {}, []
    for path in paths:
        size, count = collections.Counter(), collections.Counter()
        with open(path) as dump:
            for line in dump:
                if line.startswith('A '):
                    fields = line.split()
                    size[int(fields[3])] += int(fields[1])
                    count[int(fields[3])] += 1
                elif line.startswith('S '):
                    fields = line.split()
                    stacks[int(fields[1])] = fields[2:]
        dumps.append((size, count))
    return stacks, dumps


def library(frame):
    return frame.rsplit('+', 1)[0].split('/')[-1]


def owner(frames):
    for frame in frames:
        if not library(frame).startswith(RUNTIME):
            return library(frame)
    return '?'


@functools.lru_cache(None)
def name(frame):
    path, offset = frame.rsplit('+', 1)
    if path == '?':
        return frame
    out = subprocess.run(['addr2line', '-f', '-C', '-e', path, hex(int(offset, 16) - 1)],
                         capture_output=True, text=True).stdout.split('\n')
    where = out[1].split('/')[-1] if len(out) > 1 else ''
    return f'{library(frame)}: {out[0][:100]} {where}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('dumps', nargs='+')
    parser.add_argument('--library')
    parser.add_argument('--top', type=int, default=15)
    args = parser.parse_args()
    stacks, dumps = load(args.dumps)
    print('live bytes', [sum(d[0].values()) for d in dumps], 'allocations', [sum(d[1].values()) for d in dumps])
    if not args.library:
        groups = collections.defaultdict(list)
        for stack, frames in stacks.items():
            groups[owner(frames)].append(stack)
        rows = []
        for lib, ids in groups.items():
            size = [sum(d[0][s] for s in ids) for d in dumps]
            count = [sum(d[1][s] for s in ids) for d in dumps]
            rows.append((size[-1] - size[0], lib, size, count))
        for grown, lib, size, count in sorted(rows, reverse=True)[:args.top]:
            print(f'{grown:+9d} B  {lib:32s} bytes {size} allocations {count}')
        return
    rows = [(dumps[-1][0][s] - dumps[0][0][s], s) for s, frames in stacks.items() if owner(frames) == args.library]
    for grown, stack in sorted(rows, reverse=True)[:args.top]:
        print(f'\n{grown:+d} B, allocations {[d[1][stack] for d in dumps]}')
        for frame in stacks[stack]:
            print('   ', name(frame))


if __name__ == '__main__':
    main()
