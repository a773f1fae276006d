#!/usr/bin/env python3
"""Speed-ups from a benchmark run with repetitions: peer time / our time.

    build/bench/sm4_peers --benchmark_enable_random_interleaving=true \
        --benchmark_repetitions=15 --benchmark_format=json > run.json
    scripts/bench-ratios.py run.json

Reads Google Benchmark JSON (a file, or standard input when none is named) from
host_lifecycle, trace_session, sm3_zuc_peers or sm4_peers. For each pair (ours, peer) and size
it prints the speed-up from the medians of the repetitions' real times (above 1:
ours is faster) and its spread from the quartiles (low: the peer's first
quartile / our third; high: the peer's third quartile / our first). Quartiles
are those of statistics.quantiles(method="inclusive").
"""
import collections
import json
import statistics
import sys

# sm3_zuc_peers: (ours, peer) by benchmark name.
NAMED_PAIRS = [
    ("BM_Sm3", "BM_LibrarySm3"),
    ("BM_Sm3", "BM_GcryptSm3"),
    ("BM_ProvSm3", "BM_LibrarySm3"),
    ("BM_ProvSm3", "BM_GcryptSm3"),
    ("BM_Sm3", "BM_Sm3Portable"),
    ("BM_Sm3Avx512Bmi2", "BM_LibrarySm3"),
    ("BM_Sm3Avx2Bmi2", "BM_LibrarySm3"),
    ("BM_Sm3Portable", "BM_LibrarySm3"),
    ("BM_Zuc", "BM_LibrarySm4Ctr"),
    ("BM_Zuc", "BM_GcryptSm4Ctr"),
    ("BM_ZucGfniAvx512", "BM_LibrarySm4Ctr"),
    ("BM_ZucPortable", "BM_LibrarySm4Ctr"),
]
# sm4_peers: BM_Sm4Cbc<op>_<ours> against BM_Sm4Cbc<op>_<peer>.
SM4_PEERS = ("OpenSsl", "Gcrypt")


def pairs(names):
    """(ours, peer) benchmark names, each pair present in the run."""
    found = []
    for name in sorted(names):
        if "peer:0" in name:  # host_lifecycle: peer:0 is ours, peer:1 the bare host
            found.append((name, name.replace("peer:0", "peer:1")))
        prefix, _, variant = name.rpartition("_")
        if name.startswith("BM_Sm4Cbc") and variant not in SM4_PEERS:
            found += [(name, f"{prefix}_{peer}") for peer in SM4_PEERS]
    found += NAMED_PAIRS
    return [(ours, peer) for ours, peer in found if ours in names and peer in names]


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


def main(source):
    data = json.load(source)
    times = collections.defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name, _, size = b["run_name"].rpartition("/")
        if not size.isdigit():  # no size: the whole name
            name, size = b["run_name"], ""
        times[(name, size)].append(b["real_time"])
    names = {name for name, _ in times}
    print(f"{'ours':<30} {'peer':<30} {'size':>8}  speed-up  [spread]  (n)")
    for ours, peer in pairs(names):
        for size in sorted({s for n, s in times if n == ours}, key=lambda s: int(s or 0)):
            a, b = times.get((ours, size)), times.get((peer, size))
            if not a or not b or len(a) < 2 or len(b) < 2:
                continue
            a1, am, a3 = quartiles(a)
            b1, bm, b3 = quartiles(b)
            print(f"{ours:<30} {peer:<30} {size:>8}  {bm / am:6.2f}  "
                  f"[{b1 / a3:.2f} .. {b3 / a1:.2f}]  ({len(a)}/{len(b)})")


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit("usage: bench-ratios.py [RESULT.json]")
    if len(sys.argv) == 2:
        with open(sys.argv[1]) as f:
            main(f)
    else:
        main(sys.stdin)
