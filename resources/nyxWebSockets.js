/*
 * nyxWebSockets: browser client of the nyx WebSocket server.
 *
 *   var socket = new nyxWebSocket("ws://host:port/path"[, subprotocol[, transports]]);
 *   var socket = new nyxWebSocket({host: "ws://host:port", subprotocol: "chat",
 *                                  user: "u", password: "p", transport: "websocket,sse"});
 *   socket.on("open", fn).on("message", fn).on("stream", fn).on("close", fn).on("error", fn);
 *   socket.open(); socket.send("text"); socket.sendbin(arrayBuffer); socket.close();
 *
 * Handlers run with the socket as "this": open(), message(text), stream(ArrayBuffer or
 * Blob), close({clean, code, reason}), error(message).
 * Transports: "websocket" (preferred) and "sse" (Server-Sent Events down, POST up).
 * Received texts that start with "nyx@b64:" are Base64 of UTF-8 text; send(text, true)
 * sends that way. Plain ES5.
 */
(function (global) {
  "use strict";

  var STATES = ["connecting", "open", "closing", "closed"];
  var B64_PREFIX = "nyx@b64:";
  var NOT_SUPPORTED = "WebSockets not supported by your Browser.";
  var EVENTS = ["open", "close", "message", "stream", "error"];

  function toList(value, fallback) {
    if (!value) { return fallback; }
    if (typeof value === "string") { value = value.split(","); }
    var list = [];
    for (var i = 0; i < value.length; i++) {
      var item = String(value[i]).replace(/^\s+|\s+$/g, "").toLowerCase();
      if (item) { list.push(item); }
    }
    return list.length ? list : fallback;
  }

  function utf8ToBinary(text) { return unescape(encodeURIComponent(text)); }

  function binaryToUtf8(binary) {
    try { return decodeURIComponent(escape(binary)); } catch (e) { return binary; }
  }

  function bytesToBinary(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data) :
      new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var out = "";
    for (var i = 0; i < bytes.length; i += 4096) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + 4096));
    }
    return out;
  }

  function decodeText(text) {
    if (typeof text === "string" && text.indexOf(B64_PREFIX) === 0 && global.atob) {
      try { return binaryToUtf8(global.atob(text.substring(B64_PREFIX.length))); } catch (e) { }
    }
    return text;
  }

  // "ws://h:p/path", "https://h:p", "h:p" -> {secure, authority, path}
  function parseHost(host) {
    var secure = global.location ? global.location.protocol === "https:" : false;
    var m = /^(wss?|https?):\/\/(.*)$/i.exec(host);
    var rest = host;
    if (m) {
      secure = m[1].toLowerCase() === "wss" || m[1].toLowerCase() === "https";
      rest = m[2];
    }
    var slash = rest.indexOf("/");
    return {
      secure: secure,
      authority: slash < 0 ? rest : rest.substring(0, slash),
      path: slash < 0 ? "/" : rest.substring(slash)
    };
  }

  function nyxWebSocket(url, subprotocol, transports) {
    if (!(this instanceof nyxWebSocket)) { return new nyxWebSocket(url, subprotocol, transports); }
    var o = (url !== null && typeof url === "object") ? url :
      {host: url, subprotocol: subprotocol, transport: transports};
    this.host = String(o.host || (global.location ? global.location.host : ""));
    this.subprotocol = o.subprotocol || "";
    this.user = o.user || "";
    this.password = o.password || "";
    this.transports = toList(o.transport, ["websocket", "sse"]);
    this.transport = "";
    this.guid = "";
    this._state = 3;
    this._handlers = {};
    this._ws = null;
    this._es = null;
    this._outbox = [];
  }

  var proto = nyxWebSocket.prototype;

  proto.on = function (name, handler) {
    name = String(name).toLowerCase();
    if (EVENTS.indexOf(name) >= 0 && typeof handler === "function") {
      (this._handlers[name] = this._handlers[name] || []).push(handler);
    }
    return this;
  };

  proto._fire = function (name, arg) {
    var list = this._handlers[name] || [];
    for (var i = 0; i < list.length; i++) {
      try { list[i].call(this, arg); } catch (e) {
        if (global.console) { global.console.error(e); }
      }
    }
  };

  proto.state = function () { return STATES[this._state]; };

  proto._path = function (forSSE) {
    var target = parseHost(this.host);
    var path = target.path;
    if (this.user) {
      path = "/nyx/auth/url/" + encodeURIComponent(this.user) + "/" + encodeURIComponent(this.password);
      if (forSSE && this.subprotocol) { path += "/" + encodeURIComponent(this.subprotocol); }
    } else if (forSSE && this.subprotocol && path.indexOf(this.subprotocol) < 0) {
      // The server finds an SSE connection's sub-protocol in its URL.
      path = (path === "/" ? "" : path) + "/" + encodeURIComponent(this.subprotocol);
    }
    return {secure: target.secure, authority: target.authority, path: path};
  };

  proto.open = function () {
    if (this._state !== 3) { return this; }
    this.guid = "";
    this._outbox = [];
    var canWS = typeof global.WebSocket !== "undefined";
    var canSSE = typeof global.EventSource !== "undefined" && typeof global.XMLHttpRequest !== "undefined";
    for (var i = 0; i < this.transports.length; i++) {
      var t = this.transports[i];
      if (t === "websocket" && canWS) { return this._openWebSocket(); }
      if (t === "sse" && canSSE) { return this._openSSE(); }
    }
    this._fire("error", NOT_SUPPORTED);
    return this;
  };

  proto._openWebSocket = function () {
    var self = this, t = this._path(false), opened = false;
    var url = (t.secure ? "wss://" : "ws://") + t.authority + t.path;
    var ws;
    try {
      ws = this.subprotocol ? new global.WebSocket(url, this.subprotocol) : new global.WebSocket(url);
    } catch (e) {
      this._fire("error", e.message || String(e));
      return this;
    }
    ws.binaryType = "arraybuffer";
    this._ws = ws;
    this.transport = "websocket";
    this._state = 0;
    ws.onopen = function () {
      opened = true;
      self._state = 1;
      self._fire("open");
    };
    ws.onmessage = function (e) {
      if (typeof e.data === "string") { self._fire("message", decodeText(e.data)); }
      else { self._fire("stream", e.data); }
    };
    ws.onerror = function () { self._fire("error", "WebSocket error"); };
    ws.onclose = function (e) {
      self._ws = null;
      self._state = 3;
      // A WebSocket that never opened may be blocked on the way: try SSE when allowed.
      if (!opened && self.transports.indexOf("sse") > self.transports.indexOf("websocket") &&
          typeof global.EventSource !== "undefined") {
        self._openSSE();
        return;
      }
      self._fire("close", {clean: !!e.wasClean, code: e.code, reason: e.reason || ""});
    };
    return this;
  };

  proto._openSSE = function () {
    var self = this, t = this._path(true);
    this._base = (t.secure ? "https://" : "http://") + t.authority;
    var es;
    try { es = new global.EventSource(this._base + t.path); } catch (e) {
      this._fire("error", e.message || String(e));
      return this;
    }
    this._es = es;
    this.transport = "sse";
    this._state = 0;
    es.onmessage = function (e) {
      if (!self.guid) {
        // The server's first data record names the connection; sends go to it.
        self.guid = e.data;
        self._state = 1;
        self._fire("open");
      } else if (e.data !== self.guid) {
        self._fire("message", decodeText(e.data));
      }
    };
    es.onerror = function () {
      // The server closes the stream to end the connection; do not reconnect.
      if (self._es !== es) { return; }
      var wasOpen = self._state === 1 || self._state === 2;
      self._closeSSE();
      if (!wasOpen) { self._fire("error", "Server-Sent Events error"); }
      self._fire("close", {clean: wasOpen, code: wasOpen ? 1000 : 1006, reason: ""});
    };
    return this;
  };

  proto._closeSSE = function () {
    if (this._es) { this._es.close(); }
    this._es = null;
    this._outbox = [];
    this._state = 3;
  };

  // One POST at a time, so the server receives the messages in order.
  proto._post = function (text) {
    this._outbox.push(text);
    if (this._outbox.length === 1) { this._postNext(); }
  };

  proto._postNext = function () {
    var self = this, guid = this.guid, xhr = new global.XMLHttpRequest();
    xhr.open("POST", this._base + "/nyx/xhr/" + encodeURIComponent(guid), true);
    xhr.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) { return; }
      if (xhr.status !== 200) { self._fire("error", "send failed"); }
      if (self.guid !== guid) { return; }
      self._outbox.shift();
      if (self._outbox.length) { self._postNext(); }
    };
    xhr.send(this._outbox[0]);
  };

  proto.send = function (text, base64) {
    if (this._state !== 1) { this._fire("error", "not connected"); return false; }
    text = String(text);
    if (base64 && global.btoa) { text = B64_PREFIX + global.btoa(utf8ToBinary(text)); }
    if (this.transport === "sse") { this._post(text); } else { this._ws.send(text); }
    return true;
  };

  // ArrayBuffer, typed array or Blob. SSE carries no binary: it goes as Base64 text.
  proto.sendbin = function (data) {
    if (this._state !== 1) { this._fire("error", "not connected"); return false; }
    if (this.transport === "sse") {
      if (!global.btoa || typeof data.byteLength !== "number") {
        this._fire("error", "binary not supported over sse");
        return false;
      }
      this._post(B64_PREFIX + global.btoa(bytesToBinary(data)));
    } else {
      this._ws.send(data);
    }
    return true;
  };

  proto.close = function (code, reason) {
    if (this._state === 3) { return this; }
    if (this.transport === "sse") {
      this._closeSSE();
      this._fire("close", {clean: true, code: 1000, reason: ""});
    } else if (this._ws) {
      this._state = 2;
      if (code) { this._ws.close(code, reason || ""); } else { this._ws.close(); }
    }
    return this;
  };

  nyxWebSocket.NOT_SUPPORTED = NOT_SUPPORTED;
  global.nyxWebSocket = nyxWebSocket;
}(typeof window !== "undefined" ? window : this));
