/*
 * nyxWebSocketsEventSource: an EventSource for browsers without Server-Sent Events,
 * over a streaming XMLHttpRequest. Installed as window.EventSource only when the
 * browser has none; always available as window.nyxEventSource.
 *
 * Supports readyState, url, onopen/onmessage/onerror, addEventListener,
 * removeEventListener and close; the fields data, event, id and retry.
 */
(function (global) {
  "use strict";

  var CONNECTING = 0, OPEN = 1, CLOSED = 2;

  function nyxEventSource(url) {
    if (!(this instanceof nyxEventSource)) { return new nyxEventSource(url); }
    this.url = String(url);
    this.readyState = CONNECTING;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this._listeners = {};
    this._retry = 3000;
    this._lastId = "";
    this._connect();
  }

  var proto = nyxEventSource.prototype;
  proto.CONNECTING = nyxEventSource.CONNECTING = CONNECTING;
  proto.OPEN = nyxEventSource.OPEN = OPEN;
  proto.CLOSED = nyxEventSource.CLOSED = CLOSED;

  proto.addEventListener = function (type, fn) {
    var list = this._listeners[type] = this._listeners[type] || [];
    if (list.indexOf(fn) < 0) { list.push(fn); }
  };

  proto.removeEventListener = function (type, fn) {
    var list = this._listeners[type] || [], at = list.indexOf(fn);
    if (at >= 0) { list.splice(at, 1); }
  };

  proto._dispatch = function (type, event) {
    event.type = type;
    event.target = this;
    var handler = this["on" + type];
    if (typeof handler === "function") { handler.call(this, event); }
    var list = (this._listeners[type] || []).slice();
    for (var i = 0; i < list.length; i++) { list[i].call(this, event); }
  };

  proto._connect = function () {
    var self = this, xhr = new global.XMLHttpRequest();
    this._xhr = xhr;
    this._seen = 0;
    this._line = "";
    this._data = "";
    this._event = "";
    this._skipLF = false;
    xhr.open("GET", this.url, true);
    xhr.setRequestHeader("Accept", "text/event-stream");
    xhr.setRequestHeader("Cache-Control", "no-cache");
    if (this._lastId) { xhr.setRequestHeader("Last-Event-ID", this._lastId); }
    xhr.onreadystatechange = function () {
      if (self._xhr !== xhr) { return; }
      if (xhr.readyState >= 3 && xhr.status === 200) {
        if (self.readyState === CONNECTING) {
          self.readyState = OPEN;
          self._dispatch("open", {});
        }
        self._feed(xhr.responseText.substring(self._seen));
        self._seen = xhr.responseText.length;
      }
      if (xhr.readyState === 4) { self._ended(xhr.status === 200); }
    };
    xhr.send(null);
  };

  // Lines end with CR LF, CR or LF; a CR LF may be split across two chunks.
  proto._feed = function (chunk) {
    for (var i = 0; i < chunk.length; i++) {
      var c = chunk.charAt(i);
      if (this._skipLF) {
        this._skipLF = false;
        if (c === "\n") { continue; }
      }
      if (c === "\r" || c === "\n") {
        this._skipLF = c === "\r";
        this._processLine(this._line);
        this._line = "";
      } else {
        this._line += c;
      }
    }
  };

  proto._processLine = function (line) {
    if (line === "") {
      if (this._data !== "") {
        this._dispatch(this._event || "message", {
          data: this._data.replace(/\n$/, ""), lastEventId: this._lastId, origin: ""
        });
      }
      this._data = "";
      this._event = "";
      return;
    }
    var colon = line.indexOf(":");
    if (colon === 0) { return; }
    var field = colon < 0 ? line : line.substring(0, colon);
    var value = colon < 0 ? "" : line.substring(colon + 1).replace(/^ /, "");
    if (field === "data") { this._data += value + "\n"; }
    else if (field === "event") { this._event = value; }
    else if (field === "id") { this._lastId = value; }
    else if (field === "retry" && /^\d+$/.test(value)) { this._retry = parseInt(value, 10); }
  };

  proto._ended = function (ok) {
    this._xhr = null;
    if (this.readyState === CLOSED) { return; }
    if (!ok) {
      this.readyState = CLOSED;
      this._dispatch("error", {});
      return;
    }
    var self = this;
    this.readyState = CONNECTING;
    this._dispatch("error", {});
    if (this.readyState === CONNECTING) {
      this._timer = global.setTimeout(function () {
        if (self.readyState === CONNECTING) { self._connect(); }
      }, this._retry);
    }
  };

  proto.close = function () {
    this.readyState = CLOSED;
    if (this._timer) { global.clearTimeout(this._timer); }
    if (this._xhr) {
      var xhr = this._xhr;
      this._xhr = null;
      xhr.abort();
    }
  };

  global.nyxEventSource = nyxEventSource;
  if (typeof global.EventSource === "undefined") { global.EventSource = nyxEventSource; }
}(typeof window !== "undefined" ? window : this));
