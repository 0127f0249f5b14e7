-- wrk script: GET of OBJECT whole (no Range) on kept-alive connections.
-- Prints one RESULT line (req/s, MB/s, p50 ms, p99 ms, errors).
local object = os.getenv("OBJECT")

request = function()
  return wrk.format("GET", object)
end

done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.1f %.2f %.2f %d\n", summary.requests / seconds, summary.bytes / seconds / 1e6,
                         latency:percentile(50) / 1000, latency:percentile(99) / 1000,
                         e.connect + e.read + e.write + e.status + e.timeout))
end
