// The live page: quotes from the server's stream into a table, and a
// chart of each symbol's last minutes. Everything from the feed is shown as
// text (textContent), never parsed as HTML.
"use strict";

(() => {
  const CHART_SECONDS = 300;   // the span of each chart
  const REDRAW_MS = 250;       // charts are drawn at most this often
  const RECONNECT_MS = 3000;   // after the stream was refused or closed
  const COLUMNS = ["symbol", "name", "price", "change", "percent", "volume", "updated", "chart"];

  const tbody = document.querySelector("#quotes tbody");
  const statusBadge = document.getElementById("status");
  const form = document.getElementById("add");
  const input = document.getElementById("symbol");
  const message = document.getElementById("message");

  const rows = new Map();      // symbol -> its row, cells, chart points
  let page = null;             // this tab's id on the server, from "hello"
  let initial = new Set();     // the symbols every tab starts with
  const added = [];            // the symbols this tab added: asked for again on a new stream

  function setStatus(state, text) {
    statusBadge.dataset.state = state;
    statusBadge.textContent = text;
  }

  function say(text, isError) {
    message.textContent = text;
    message.classList.toggle("error", Boolean(isError));
  }

  function rowFor(symbol) {
    let entry = rows.get(symbol);
    if (entry) return entry;
    const tr = document.createElement("tr");
    tr.dataset.symbol = symbol;
    tr.dataset.quotes = "0";
    const cells = {};
    for (const name of COLUMNS) {
      const td = document.createElement("td");
      td.className = name;
      tr.appendChild(td);
      cells[name] = td;
    }
    cells.symbol.textContent = symbol;
    const canvas = document.createElement("canvas");
    cells.chart.appendChild(canvas);
    tbody.appendChild(tr);
    entry = {tr, cells, canvas, points: [], quotes: 0, dirty: true, decimals: 2};
    rows.set(symbol, entry);
    return entry;
  }

  function signed(value, digits) {
    const text = value.toFixed(digits);
    return value > 0 ? "+" + text : text;
  }

  function show(quote) {
    if (typeof quote.id !== "string") return;
    const entry = rowFor(quote.id);
    const {tr, cells} = entry;
    entry.quotes += 1;
    tr.dataset.quotes = String(entry.quotes);
    if (typeof quote.shortName === "string") cells.name.textContent = quote.shortName;
    if (typeof quote.price === "number") {
      cells.price.textContent = String(quote.price);
      entry.points.push([Date.now(), quote.price]);
      entry.dirty = true;
    }
    if (typeof quote.priceHint === "number") entry.decimals = quote.priceHint;
    if (typeof quote.change === "number") {
      cells.change.textContent = signed(quote.change, entry.decimals);
      tr.classList.toggle("up", quote.change > 0);
      tr.classList.toggle("down", quote.change < 0);
    }
    if (typeof quote.changePercent === "number") {
      cells.percent.textContent = signed(quote.changePercent, 2) + "%";
    }
    if (typeof quote.dayVolume === "number") {
      cells.volume.textContent = quote.dayVolume.toLocaleString("en-US");
    }
    const when = typeof quote.time === "number" ? new Date(quote.time) : new Date();
    cells.updated.textContent = when.toLocaleTimeString("en-GB");
  }

  function draw(entry, now) {
    const {canvas, points} = entry;
    while (points.length > 1 && points[1][0] < now - CHART_SECONDS * 1000) points.shift();
    // From the first point kept (at most CHART_SECONDS ago) to now.
    const since = points.length > 0 ? Math.max(points[0][0], now - CHART_SECONDS * 1000) : now;
    const spanMs = Math.max(now - since, 1000);
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth * ratio;
    const height = canvas.clientHeight * ratio;
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const context = canvas.getContext("2d");
    context.clearRect(0, 0, width, height);
    if (points.length === 0 || width === 0) return;
    let low = Infinity;
    let high = -Infinity;
    for (const [, price] of points) {
      low = Math.min(low, price);
      high = Math.max(high, price);
    }
    const pad = 3 * ratio;
    const span = high - low || Math.abs(high) || 1;
    const x = (t) => ((t - since) / spanMs) * (width - 2 * pad) + pad;
    const y = (price) => height - pad - ((price - low) / span) * (height - 2 * pad);
    context.lineWidth = 1.5 * ratio;
    context.lineJoin = "round";
    context.strokeStyle = getComputedStyle(entry.tr).getPropertyValue("--line").trim() || "#3b82f6";
    context.beginPath();
    points.forEach(([t, price], i) => {
      const px = Math.max(x(t), pad);
      if (i === 0) context.moveTo(px, y(price));
      else context.lineTo(px, y(price));
    });
    // The line runs on to now at the last price.
    context.lineTo(x(now), y(points[points.length - 1][1]));
    context.stroke();
    entry.dirty = false;
  }

  let lastFullRedraw = 0;
  setInterval(() => {
    const now = Date.now();
    const all = now - lastFullRedraw >= 1000;  // the charts scroll as time passes
    if (all) lastFullRedraw = now;
    for (const entry of rows.values()) {
      if (all || entry.dirty) draw(entry, now);
    }
  }, REDRAW_MS);

  async function addSymbols(symbols) {
    if (page === null) {
      say("not connected to the page server yet", true);
      return;
    }
    let response;
    let answer = {};
    try {
      response = await fetch("/symbols", {
        method: "POST",
        headers: {"Content-Type": "application/json"},
        body: JSON.stringify({page, symbols}),
      });
      answer = await response.json();
    } catch (error) {
      say("the page server did not answer", true);
      return;
    }
    if (!response.ok) {
      say(typeof answer.error === "string" ? answer.error : `refused (${response.status})`, true);
      return;
    }
    for (const symbol of answer.symbols) {
      rowFor(symbol);
      if (!initial.has(symbol) && !added.includes(symbol)) added.push(symbol);
    }
    say("", false);
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const symbol = input.value.trim();
    if (symbol === "") return;
    input.value = "";
    addSymbols([symbol]);
  });

  function connect() {
    const socket = new WebSocket(`ws://${location.host}/stream`);
    socket.addEventListener("message", (event) => {
      const data = JSON.parse(event.data);
      if (data.type === "quote") {
        show(data.quote);
      } else if (data.type === "status") {
        setStatus(data.connected ? "live" : "waiting",
                  data.connected ? "live" : "reconnecting to the feed");
      } else if (data.type === "hello") {
        page = data.page;
        initial = new Set(data.symbols);
        for (const symbol of data.symbols) rowFor(symbol);
        input.disabled = data.maxSymbols === 0;
        setStatus(data.connected ? "live" : "waiting",
                  data.connected ? "live" : "connecting to the feed");
        const missing = added.filter((symbol) => !initial.has(symbol));
        if (missing.length > 0) addSymbols(missing);
      }
    });
    socket.addEventListener("close", () => {
      page = null;
      setStatus("offline", "page server unreachable");
      setTimeout(connect, RECONNECT_MS);
    });
  }

  connect();
})();
