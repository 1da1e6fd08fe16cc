"""The serving side of a benchmark's torch peer (bench/support/torch_passes.hpp reads it): one JSON
line saying which torch runs and how its threads wait, then, for every line "THREADS" on its input,
one timed pass at that thread count (a warm-up pass first at a new count), answered with a JSON
line of the pass's wall and CPU seconds (the process's, all its threads). Ends at end of input.
torch's products that do not go through oneDNN go through the BLAS, whose own threads torch's count
does not set: OpenBLAS gets the same count at each request."""
import ctypes
import json
import os
import sys
import time

import torch


def serve(one_pass):
    """Serves timed calls of `one_pass` (no arguments) on the standard input and output."""
    backend = [line for line in torch.__config__.parallel_info().splitlines() if "OpenMP" in line or "backend" in line]
    print(json.dumps({"torch": torch.__version__, "policy": os.environ.get("OMP_WAIT_POLICY", "(not set)"),
                      "parallel": "; ".join(backend)}), flush=True)
    blas_threads = None
    for lib in sorted({m.split()[-1] for m in open("/proc/self/maps") if "libopenblas" in m}):
        blas_threads = getattr(ctypes.CDLL(lib), "openblas_set_num_threads", None)
    warm = set()
    with torch.no_grad():
        for line in sys.stdin:
            threads = int(line)
            torch.set_num_threads(threads)
            if blas_threads is not None:
                blas_threads(threads)
            if threads not in warm:
                one_pass()
                warm.add(threads)
            t0, c0 = time.perf_counter(), time.process_time()
            one_pass()
            print(json.dumps({"s": time.perf_counter() - t0, "cpu": time.process_time() - c0}), flush=True)
