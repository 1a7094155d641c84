// The page GET / serves, compiled in: self-contained (no external scripts,
// fonts or styles), so that it works on a machine with no internet. For
// now a plain view of /api/summary; its values go in as text, never HTML.
#pragma once

namespace orvtool::monitor {

inline constexpr const char* DASHBOARD_PAGE = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>orvandelix miner</title>
<style>
body { font: 16px/1.4 system-ui, sans-serif; margin: 1em; max-width: 60em; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; }
</style>
</head>
<body>
<h1>orvandelix miner</h1>
<p>Hashrate (60 s): <span id="hashrate">…</span></p>
<pre id="summary">loading /api/summary …</pre>
<script>
"use strict";
async function refresh() {
  try {
    const response = await fetch("/api/summary", {cache: "no-store"});
    const summary = await response.json();
    document.getElementById("hashrate").textContent = String(summary.hashrate["60s"]) + " H/s";
    document.getElementById("summary").textContent = JSON.stringify(summary, null, 2);
  } catch (e) {
    document.getElementById("summary").textContent = "the miner does not answer";
  }
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)PAGE";

}  // namespace orvtool::monitor
