// The search by host name: rows whose host does not hold the text are
// hidden, every section is shown unfolded while a search is on.
"use strict";
document.addEventListener("DOMContentLoaded", () => {
  const box = document.getElementById("search");
  const rows = [...document.querySelectorAll("tr[data-host]")].map(r => [r, r.dataset.host.toLowerCase()]);
  const told = document.getElementById("found");
  box.addEventListener("input", () => {
    const wanted = box.value.trim().toLowerCase();
    let found = 0;
    for (const [row, host] of rows) {
      const shown = wanted === "" || host.includes(wanted);
      row.classList.toggle("unmatched", !shown);
      found += shown && row.classList.contains("host-row") ? 1 : 0;
    }
    document.body.classList.toggle("searching", wanted !== "");
    told.textContent = wanted === "" ? "" : `${found} host${found === 1 ? "" : "s"} found`;
  });
});
