"""Calls one operation of the platform's WSDL with zeep, a batch at a time,
for the performance table's rounds: after two warm-up calls it prints the
result's length, then reads a count from each line of standard input and
answers each with the time of one call of a batch of that many, in seconds,
until standard input ends.

    zeep_call.py WSDL_URL OPERATION [ARGUMENT...]

The client keeps its connection alive, as zeep does by default."""
import sys
import time

import zeep


def main():
    wsdl, operation, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    client = zeep.Client(wsdl)
    call = getattr(client.service, operation)
    result = None
    for _ in range(2):
        result = call(*args)
    print(len(result or ""), flush=True)
    for line in sys.stdin:
        calls = max(1, int(line))
        t0 = time.perf_counter()
        for _ in range(calls):
            call(*args)
        print("%.9f" % ((time.perf_counter() - t0) / calls), flush=True)


if __name__ == "__main__":
    main()
