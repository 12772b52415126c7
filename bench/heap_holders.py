#!/usr/bin/env python3
"""The largest holders of a page's JS heap snapshot (DevTools .heapsnapshot).

    bench/heap_holders.py FILE [top (25)]

Prints: the heap by node type; the constructors with the most self size and with the most
retained size (dominator tree, weak edges left out); the largest single retainers; and how many
objects carry each transfer (a property "uniqueID" or "id" holding a "{...}" id; an other side's
remote information names its own transfer's id there too) and each file (a property "fileName"),
with the property sets of those objects.
"""
import collections
import json
import sys


def load(path):
    with open(path, encoding='utf-8') as f:
        data = json.load(f)
    meta = data['snapshot']['meta']
    return data, meta


def main():
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    data, meta = load(path)
    nf = meta['node_fields']
    ef = meta['edge_fields']
    node_types = meta['node_types'][0]
    edge_types = meta['edge_types'][0]
    strings = data['strings']
    nodes = data['nodes']
    edges = data['edges']
    NF, EF = len(nf), len(ef)
    n_type, n_name, n_id, n_size, n_edges = (nf.index(k) for k in ('type', 'name', 'id', 'self_size', 'edge_count'))
    e_type, e_name, e_to = (ef.index(k) for k in ('type', 'name_or_index', 'to_node'))
    count = len(nodes) // NF
    first_edge = [0] * (count + 1)
    for i in range(count):
        first_edge[i + 1] = first_edge[i] + nodes[i * NF + n_edges] * EF

    def type_of(i):
        return node_types[nodes[i * NF + n_type]]

    def name_of(i):
        return strings[nodes[i * NF + n_name]]

    def size_of(i):
        return nodes[i * NF + n_size]

    def label(i):
        t = type_of(i)
        if t in ('object', 'closure', 'regexp', 'native'):
            return '%s %s' % (t, name_of(i)[:60])
        return t if t != 'hidden' and t != 'array' else '%s %s' % (t, name_of(i)[:40])

    weak = edge_types.index('weak')
    shortcut = edge_types.index('shortcut') if 'shortcut' in edge_types else -1
    # Edges out and in, weak ones left out (they keep nothing alive).
    succ = [None] * count
    for i in range(count):
        out = []
        for e in range(first_edge[i], first_edge[i + 1], EF):
            t = edges[e + e_type]
            if t == weak or t == shortcut:
                continue
            out.append(edges[e + e_to] // NF)
        succ[i] = out

    total = sum(size_of(i) for i in range(count))
    print('%s: %d nodes, %.1f MiB self size in all' % (path, count, total / 1048576))

    by_type = collections.Counter()
    by_type_n = collections.Counter()
    for i in range(count):
        by_type[type_of(i)] += size_of(i)
        by_type_n[type_of(i)] += 1
    print('\nby node type (self size):')
    for t, s in by_type.most_common():
        print('  %-22s %8.2f MiB  %8d nodes' % (t, s / 1048576, by_type_n[t]))

    # Dominators (Cooper, Harvey, Kennedy) from the root, node 0, over reverse post-order.
    order = []
    seen = bytearray(count)
    stack = [(0, 0)]
    seen[0] = 1
    while stack:
        node, k = stack[-1]
        if k < len(succ[node]):
            stack[-1] = (node, k + 1)
            nxt = succ[node][k]
            if not seen[nxt]:
                seen[nxt] = 1
                stack.append((nxt, 0))
        else:
            stack.pop()
            order.append(node)
    order.reverse()
    rpo = [-1] * count
    for index, node in enumerate(order):
        rpo[node] = index
    preds = [[] for _ in range(count)]
    for i in order:
        for j in succ[i]:
            preds[j].append(i)
    idom = [-1] * count
    idom[0] = 0
    changed = True
    while changed:
        changed = False
        for node in order[1:]:
            new = -1
            for p in preds[node]:
                if idom[p] < 0:
                    continue
                if new < 0:
                    new = p
                    continue
                a, b = p, new
                while a != b:
                    while rpo[a] > rpo[b]:
                        a = idom[a]
                    while rpo[b] > rpo[a]:
                        b = idom[b]
                new = a
            if new >= 0 and idom[node] != new:
                idom[node] = new
                changed = True
    retained = [0] * count
    for node in order:
        retained[node] = size_of(node)
    for node in reversed(order[1:]):
        retained[idom[node]] += retained[node]

    self_by = collections.Counter()
    n_by = collections.Counter()
    for i in range(count):
        self_by[label(i)] += size_of(i)
        n_by[label(i)] += 1
    print('\nlargest by self size (type and constructor):')
    for key, s in self_by.most_common(top):
        print('  %8.2f MiB  %8d  %s' % (s / 1048576, n_by[key], key))

    # Retained size per constructor: the outermost objects of that constructor only.
    ret_by = collections.Counter()
    for node in order[1:]:
        key = label(node)
        up = idom[node]
        nested = False
        while up != 0:
            if label(up) == key:
                nested = True
                break
            up = idom[up]
        if not nested:
            ret_by[key] += retained[node]
    print('\nlargest by retained size (type and constructor):')
    for key, s in ret_by.most_common(top):
        print('  %8.2f MiB  %8d  %s' % (s / 1048576, n_by[key], key))

    print('\nlargest single retainers (objects and closures):')
    singles = sorted((i for i in order[1:] if type_of(i) in ('object', 'closure', 'array')),
                     key=lambda i: -retained[i])[:top]
    for i in singles:
        path_up = []
        up = idom[i]
        while up != 0 and len(path_up) < 4:
            path_up.append(label(up))
            up = idom[up]
        print('  %8.2f MiB  @%d %s  <- %s' % (retained[i] / 1048576, nodes[i * NF + n_id], label(i),
                                               ' <- '.join(path_up)))

    # Copies: objects that hold a transfer's id or a file's path, and the shapes of those objects.
    prop = edge_types.index('property')

    def props(i):
        out = {}
        for e in range(first_edge[i], first_edge[i + 1], EF):
            if edges[e + e_type] == prop:
                out[strings[edges[e + e_name]]] = edges[e + e_to] // NF
        return out

    def text(i):
        t = type_of(i)
        return name_of(i) if t in ('string', 'concatenated string', 'sliced string') else None

    transfer_holders = collections.defaultdict(list)
    file_holders = collections.defaultdict(list)
    string_copies = collections.Counter()
    for i in range(count):
        t = type_of(i)
        if t in ('string', 'concatenated string', 'sliced string'):
            s = name_of(i)
            if len(s) == 38 and s.startswith('{') and s.endswith('}'):
                string_copies['transfer id'] += 1
            continue
        if t != 'object':
            continue
        p = props(i)
        for key in ('uniqueID', 'id'):
            if key in p:
                v = text(p[key])
                if v and len(v) == 38 and v.startswith('{'):
                    transfer_holders[v].append(i)
                    break
        if 'fileName' in p:
            v = text(p['fileName'])
            if v:
                file_holders[v].append(i)

    def shapes(holders):
        c = collections.Counter()
        for ids in holders.values():
            for i in ids:
                keys = sorted(props(i).keys())
                c['%s {%s}' % (name_of(i), ', '.join(keys)[:150])] += 1
        return c

    for what, holders in (('transfer', transfer_holders), ('file', file_holders)):
        if not holders:
            print('\nno %s objects' % what)
            continue
        per = collections.Counter(len(v) for v in holders.values())
        print('\n%d distinct %ss; objects per %s: %s' % (len(holders), what, what,
              ', '.join('%d x%d' % (k, n) for k, n in sorted(per.items()))))
        for shape, n in shapes(holders).most_common(8):
            print('  %6d  %s' % (n, shape))
    print('\nstring nodes holding a transfer id: %d' % string_copies['transfer id'])


if __name__ == '__main__':
    main()
