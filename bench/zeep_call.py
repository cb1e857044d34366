"""Calls one operation of the platform's WSDL with zeep, over and over, and
prints the median time of one call in seconds (after two warm-up calls).

    zeep_call.py WSDL_URL OPERATION CALLS [ARGUMENT...]

The client keeps its connection alive, as zeep does by default."""
import statistics
import sys
import time

import zeep


def main():
    wsdl, operation, calls, args = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    client = zeep.Client(wsdl)
    call = getattr(client.service, operation)
    result = None
    for _ in range(2):
        result = call(*args)
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        result = call(*args)
        times.append(time.perf_counter() - t0)
    print("%.9f %d" % (statistics.median(times), len(result or "")))


if __name__ == "__main__":
    main()
