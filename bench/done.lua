-- wrk's end-of-run hook: appends one tab-separated line to the file named by $WRK_LINE:
-- requests, duration (µs), bytes read, errors (connect, read, write, status, timeout), and the
-- latency percentiles p50, p99 and p99.9 (µs). The requests themselves are wrk's static ones,
-- so the script costs nothing while the load runs.
done = function(summary, latency, requests)
    local e = summary.errors
    local f = assert(io.open(assert(os.getenv("WRK_LINE")), "a"))
    f:write(string.format("%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n",
        summary.requests, summary.duration, summary.bytes,
        e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99), latency:percentile(99.9)))
    f:close()
end
