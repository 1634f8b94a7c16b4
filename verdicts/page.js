"use strict";
// The filters narrow the grid: a row stays while any of its cells is what each filter asks.
(function () {
  const field = (name) => document.getElementById("filter-" + name);
  const facets = ["release", "host", "verdict"];
  function narrow() {
    const runner = field("runner").value.trim().toLowerCase();
    const asked = {};
    for (const name of facets) asked[name] = field(name).value;
    let rows = 0;
    let shown = 0;
    for (const row of document.querySelectorAll("tr[data-row]")) {
      let any = false;
      for (const cell of row.querySelectorAll("td.cell")) {
        const fits = facets.every((name) => asked[name] === "" || cell.dataset[name] === asked[name]);
        cell.classList.toggle("dim", !fits);
        any = any || fits;
      }
      const keep = any && (runner === "" || row.dataset.row.toLowerCase().includes(runner));
      row.classList.toggle("hidden", !keep);
      rows += 1;
      shown += keep ? 1 : 0;
    }
    document.getElementById("shown").textContent = shown + " of " + rows + " rows";
  }
  // The cell a fragment names is marked in the grid as its causes open beside it.
  function choose() {
    for (const cell of document.querySelectorAll("td.chosen")) cell.classList.remove("chosen");
    const address = decodeURIComponent(location.hash.slice(1));
    if (address === "") return;
    const cell = document.querySelector('td[data-cell="' + CSS.escape(address) + '"]');
    if (cell !== null) cell.classList.add("chosen");
  }
  for (const name of ["runner"].concat(facets)) field(name).addEventListener("input", narrow);
  window.addEventListener("hashchange", choose);
  narrow();
  choose();
})();
