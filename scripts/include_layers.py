#!/usr/bin/env python3
"""The include structure of a source folder: files, modules (a .h and its .cpp
as one), the arrows between modules from their #include "..." lines, the layer
of each module (0 for one that includes nothing of the folder, else one above
the highest it includes) and the arrows that run back up a layer (inside a
cycle). Usage: include_layers.py [folder] [-v]"""
import os
import re
import sys

folder = next((a for a in sys.argv[1:] if not a.startswith('-')), 'Library/Brenmoor')
verbose = '-v' in sys.argv
files = sorted(f for f in os.listdir(folder) if f.endswith(('.h', '.cpp')))
module = lambda f: os.path.splitext(f)[0]
names = {module(f) for f in files}
arrows = set()
for f in files:
    for line in open(os.path.join(folder, f), encoding='utf-8', errors='replace'):
        m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if m and m.group(1) in files and module(m.group(1)) != module(f):
            arrows.add((module(f), module(m.group(1))))

# Strongly connected components (Tarjan), then layers over the condensed graph.
index, low, stack, on, comp, n = {}, {}, [], set(), {}, [0]
def visit(v):
    index[v] = low[v] = n[0]; n[0] += 1; stack.append(v); on.add(v)
    for a, b in arrows:
        if a != v: continue
        if b not in index:
            visit(b); low[v] = min(low[v], low[b])
        elif b in on:
            low[v] = min(low[v], index[b])
    if low[v] == index[v]:
        while True:
            w = stack.pop(); on.discard(w); comp[w] = v
            if w == v: break
sys.setrecursionlimit(10000)
for v in sorted(names):
    if v not in index: visit(v)
layer = {}
def lay(c):
    if c in layer: return layer[c]
    layer[c] = 0
    below = [comp[b] for a, b in arrows if comp[a] == c and comp[b] != c]
    layer[c] = 1 + max((lay(b) for b in below), default=-1)
    return layer[c]
for v in names: lay(comp[v])
back = sorted((a, b) for a, b in arrows if comp[a] == comp[b])
print(f"files: {len(files)}  modules: {len(names)}  layers: {1 + max(layer.values())}  "
      f"include arrows: {len(arrows)}  back up a layer (in a cycle): {len(back)}")
for a, b in back: print(f"  back: {a} -> {b}")
if verbose:
    for v in sorted(names, key=lambda v: (layer[comp[v]], v)):
        ins = sorted(b for a, b in arrows if a == v)
        fans = sum(1 for a, b in arrows if b == v)
        print(f"  L{layer[comp[v]]} {v} (included by {fans}): {' '.join(ins)}")
