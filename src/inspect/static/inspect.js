"use strict";
(function () {
  const list = document.getElementById("requests");
  const status = document.getElementById("status");
  function show(items) {
    list.textContent = "";
    for (const r of items) {
      const li = document.createElement("li");
      li.textContent = r.method + " " + r.url + " " + (r.status || "");
      list.appendChild(li);
    }
    status.textContent = items.length + (items.length === 1 ? " request" : " requests");
  }
  function refresh() {
    fetch("/api/requests", { headers: { Accept: "application/json" }, cache: "no-store" })
      .then((r) => r.json()).then((b) => show(b.requests || [])).catch(() => {});
  }
  refresh();
  const es = new EventSource("/api/events");
  for (const name of ["request", "update", "clear", "resync"]) es.addEventListener(name, refresh);
})();
