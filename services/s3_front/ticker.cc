/*
 * Holds the gateway's live statistics page as one HTML string with its style and script inline, so
 * the page loads no other asset. In the browser the script fetches /_kz9/stats at once and then
 * every two seconds, and writes the JSON members into the number boxes.
 */
#include "services/s3_front/gateway.h"

namespace s3_front {

// The box ids must match the script's set() calls: a missing id throws inside the try, and the
// rest of that refresh is dropped without a message. fmt scales by powers of 1000 with strict
// comparisons, so 1500000 shows as 1.5 MB and exactly 1000 as 1000 B.
const std::string_view TICKER_HTML = R"KZ9(<!doctype html>
<html><head><meta charset="utf-8"><title>KZ-9 savings ticker</title>
<style>
body{font:15px/1.5 system-ui,sans-serif;background:#0d1117;color:#e8edf2;max-width:760px;margin:2rem auto;padding:0 1rem}
h1{font-size:1.2rem;color:#9aa7b4}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:12px}
.c{background:#161b22;border:1px solid #30363d;border-radius:10px;padding:1rem}
.n{font-size:1.9rem;font-weight:700;color:#3fb950}
.l{color:#9aa7b4;font-size:.85rem}
</style></head>
<body>
<h1>KZ-9 gateway — live (refreshes every 2s; every number measured, none estimated)</h1>
<div class="grid">
<div class="c"><div class="n" id="rest">-</div><div class="l">bytes at rest (compressed .kz9)</div></div>
<div class="c"><div class="n" id="served">-</div><div class="l">bytes served (objects)</div></div>
<div class="c"><div class="n" id="sel">-</div><div class="l">pushdown selects answered</div></div>
<div class="c"><div class="n" id="saved">-</div><div class="l">bytes NOT read thanks to pushdown</div></div>
<div class="c"><div class="n" id="rows">-</div><div class="l">rows returned by selects</div></div>
<div class="c"><div class="n" id="up">-</div><div class="l">uptime</div></div>
</div>
<script>
function fmt(n){
  if(n>1e9)return (n/1e9).toFixed(2)+" GB";
  if(n>1e6)return (n/1e6).toFixed(1)+" MB";
  if(n>1e3)return (n/1e3).toFixed(1)+" KB";
  return String(n)+" B";
}
function set(id,text){document.getElementById(id).textContent=text;}
async function refresh(){
  try{
    const r=await fetch("/_kz9/stats");
    const s=await r.json();
    set("rest",fmt(s.at_rest_bytes));
    set("served",fmt(s.bytes_served));
    set("sel",s.selects.toLocaleString());
    set("saved",fmt(Math.max(0,s.pushdown_bytes_saved)));
    set("rows",s.select_rows.toLocaleString());
    set("up",Math.floor(s.uptime_s/60)+"m "+(s.uptime_s%60)+"s");
  }catch(e){}
}
refresh();
setInterval(refresh,2000);
</script>
</body></html>
)KZ9";

}  // namespace s3_front
