// The page's request layer: requests on "shell:" URLs go to the native bridge ("_xhrBridge")
// instead of the network; every other request goes to the browser's own request object.
// Answers arrive as bridge signals carrying the request id.
var _usedIds = {};
var _xhrIdCounter = 0;
var _XMLHttpRequestNative = window.XMLHttpRequest;

// A request the program never answers must not keep the page waiting for ever: after this time it
// ends with this status and message, which the views show; a later answer is dropped. The slowest
// answers the page waits for come from the messaging server (a directory search, a profile with
// its picture, a roster change): seconds even on a slow link. Log uploads and speed tests do not
// go through this layer (they report through signals of their own).
var _shellNoAnswer = { afterMs: 60000, status: 504, message: 'No answer came in time. Please try again.' };

function _shellDebug() {
    return typeof shell !== 'undefined' && shell !== null && shell.isDebug === true;
}

// An answer is kept as the bridge delivers it (a parsed object, or text): a history of thousands
// of transfers is not turned into text and parsed again. Its text is made only when read.
function _completeShellRequest(id, status, answer) {
    var request = _usedIds[id];
    if (request === undefined)
        return;
    delete _usedIds[id];
    clearTimeout(request._deadline);
    request._answer = answer;
    request._responseText = typeof answer === 'string' ? answer : undefined;
    request._readyState = 4;
    request._status = status;
    if (typeof request.onreadystatechange === 'function')
        request.onreadystatechange();
    if (_shellDebug())
        console.log('got a response for url ' + request._url + ' with id ' + id + ' and status ' + status,
                    _loggedText(request.responseText));
}

// The console keeps its last messages: a long answer (a whole history) is logged by its head.
var _loggedCharacters = 4096;
function _loggedText(text) {
    if (typeof text !== 'string' || text.length <= _loggedCharacters)
        return text;
    return text.slice(0, _loggedCharacters) + '... (' + text.length + ' characters)';
}

window._connectXhrBridgeSignals = function () {
    _xhrBridge.responseReady.connect(function (id, body, conflict) {
        _completeShellRequest(id, conflict ? 409 : 200, body);
    });
    _xhrBridge.responseReadyString.connect(function (id, body, isError) {
        _completeShellRequest(id, isError ? 500 : 200, body);
    });
    // A refused request (404) or a failed handler (500).
    _xhrBridge.responseError.connect(function (id, status, message) {
        _completeShellRequest(id, status, { _error: { message: message } });
    });
};

window.XMLHttpRequest = function () {
    this._xhrNative = new _XMLHttpRequestNative();
    this._readyState = 0;
    this._native = true;
    var self = this;
    this._xhrNative.onreadystatechange = function () {
        if (self._native && typeof self.onreadystatechange === 'function')
            self.onreadystatechange();
    };
    this._xhrNative.onload = function (e) {
        if (self._native && typeof self.onload === 'function')
            self.onload(e);
    };
    this._xhrNative.onerror = function (e) {
        if (self._native && typeof self.onerror === 'function')
            self.onerror(e);
    };
};

XMLHttpRequest.prototype._isShell = function () {
    return !this._native && this._method !== undefined && this._url !== undefined && this._id !== undefined;
};

XMLHttpRequest.prototype.open = function (method, url, async, user, password) {
    if (/^shell:/.test(url)) {
        this._native = false;
        this._method = method;
        this._url = url.replace(/^shell:/, '');
        var id = _xhrIdCounter + 1;
        while (_usedIds[id] !== undefined)
            id += 1;
        _xhrIdCounter = id;
        _usedIds[id] = this;
        this._id = id;
        this._readyState = 1;
        if (_shellDebug())
            console.log('xhr open with id ' + id + ' for url ' + url + ' with method ' + method + ' in xhrBridge');
        return;
    }
    this._url = url;
    this._xhrNative.open(method, url, async === undefined ? true : async, user, password);
};

XMLHttpRequest.prototype.send = function (data) {
    if (!this._isShell()) {
        this._xhrNative.send(data);
        return;
    }
    if (_shellDebug())
        console.log('xhr send for url ' + this._url + ' with data: ' + data);
    if (data === undefined || data === null || data === '')
        data = '{}';
    var body = JSON.parse(data);
    var self = this, id = this._id;
    this._deadline = setTimeout(function () {
        if (_usedIds[id] === self)
            _completeShellRequest(id, _shellNoAnswer.status, { _error: { message: _shellNoAnswer.message } });
    }, _shellNoAnswer.afterMs);
    // The bridge answers every request by a signal, a refused one included.
    _xhrBridge.request(id, this._url, this._method, body);
};

XMLHttpRequest.prototype.getAllResponseHeaders = function () {
    return this._native ? this._xhrNative.getAllResponseHeaders() : 'Content-Type: application/json';
};

XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
    if (this._native)
        this._xhrNative.setRequestHeader(name, value);
};

['getResponseHeader', 'overrideMimeType', 'abort'].forEach(function (name) {
    XMLHttpRequest.prototype[name] = function () {
        return this._xhrNative[name].apply(this._xhrNative, arguments);
    };
});

Object.defineProperty(XMLHttpRequest.prototype, 'readyState', {
    get: function () { return this._native ? this._xhrNative.readyState : this._readyState; }
});
Object.defineProperty(XMLHttpRequest.prototype, 'status', {
    get: function () { return !this._native && this._readyState === 4 ? this._status : this._xhrNative.status; }
});
Object.defineProperty(XMLHttpRequest.prototype, 'responseText', {
    get: function () {
        if (this._native || this._readyState !== 4)
            return this._xhrNative.responseText;
        if (this._responseText === undefined)
            this._responseText = JSON.stringify(this._answer);
        return this._responseText;
    }
});
// AngularJS reads "response" when the request object has it and parses only text: a shell answer
// that came as an object reaches the page's services as it is.
Object.defineProperty(XMLHttpRequest.prototype, 'response', {
    get: function () {
        if (!this._native && this._readyState === 4)
            return this._answer;
        return this._xhrNative.response;
    }
});
['statusText', 'responseXML', 'responseBody', 'responseBlob', 'upload'].forEach(function (name) {
    Object.defineProperty(XMLHttpRequest.prototype, name, {
        get: function () { return this._xhrNative[name]; }
    });
});
['timeout', 'asBlob', 'followRedirects', 'withCredentials'].forEach(function (name) {
    Object.defineProperty(XMLHttpRequest.prototype, name, {
        get: function () { return this._xhrNative[name]; },
        set: function (value) { this._xhrNative[name] = value; }
    });
});
