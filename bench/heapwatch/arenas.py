#!/usr/bin/env python3
"""What an allocator's account of its arenas (malloc_info's XML, as trimwatch writes it
before each malloc_trim) holds, one line per arena.

  arenas.py INFO-XML...

For each arena: the memory it has from the system, what of it lies free (in fast bins and
in the others), and the sizes of free chunk that hold the most; then the whole process's
figures, the blocks of their own (mmap) among them. Megabytes.
"""
import argparse
import xml.etree.ElementTree as ElementTree

MB = 1024.0 * 1024.0


def figure(node, tag, kind):
    found = node.find(f"{tag}[@type='{kind}']")
    return int(found.get('size', 0)) if found is not None else 0


def arena_line(heap):
    free_fast = figure(heap, 'total', 'fast')
    free_rest = figure(heap, 'total', 'rest')
    system = figure(heap, 'system', 'current')
    sizes = heap.find('sizes')
    buckets = []
    if sizes is not None:
        for size in sizes:
            total = int(size.get('total', 0))
            if total:
                buckets.append((total, size.get('from'), size.get('to'), int(size.get('count', 0))))
    buckets.sort(reverse=True)
    largest = ', '.join(f'{lo}-{hi} B: {total / MB:.1f} MB in {count}' for total, lo, hi, count in buckets[:3])
    return (f"arena {heap.get('nr')}: from the system {system / MB:.1f} MB, free {(free_fast + free_rest) / MB:.1f} MB"
            f" (fast bins {free_fast / MB:.1f} MB){'; most in ' + largest if largest else ''}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('files', nargs='+', metavar='INFO-XML')
    args = parser.parse_args()
    for path in args.files:
        root = ElementTree.parse(path).getroot()
        print(path)
        for heap in root.findall('heap'):
            print('  ' + arena_line(heap))
        print(f"  the process: from the system {figure(root, 'system', 'current') / MB:.1f} MB, free"
              f" {(figure(root, 'total', 'fast') + figure(root, 'total', 'rest')) / MB:.1f} MB, blocks of their own"
              f" (mmap) {figure(root, 'total', 'mmap') / MB:.1f} MB")


if __name__ == '__main__':
    main()
