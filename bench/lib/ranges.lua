-- wrk script: GET of random aligned ranges of RANGE_SIZE bytes of OBJECT
-- (TOTAL_SIZE bytes; the last range may be short); with CLOSE=1 one
-- request per connection (Connection: close), else on kept-alive
-- connections. Prints one RESULT line (req/s, MB/s, p99 ms, errors).
local size = tonumber(os.getenv("RANGE_SIZE"))
local total = tonumber(os.getenv("TOTAL_SIZE"))
local object = os.getenv("OBJECT")
local close = os.getenv("CLOSE") == "1"
local slots = math.max(1, math.floor(total / size))

request = function()
  local first = math.random(0, slots - 1) * size
  local last = math.min(first + size, total) - 1
  local headers = {["Range"] = "bytes=" .. first .. "-" .. last}
  if close then headers["Connection"] = "close" end
  return wrk.format("GET", object, headers)
end

done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.1f %.2f %d\n", summary.requests / seconds, summary.bytes / seconds / 1e6,
                         latency:percentile(99) / 1000, e.connect + e.read + e.write + e.status + e.timeout))
end
