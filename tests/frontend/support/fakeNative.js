// Fake native objects for page unit tests: "shell", "ui", "_xhrBridge" and "services" as the web
// channel presents them. A fresh set is installed before every test case (window.hvFake).
//
//   hvFake.signal()                      a native signal: connect, disconnect, emit(...)
//   hvFake.shell.proxyTypes.returns(v)   what a native method hands to the page's callback
//   hvFake.shell.proxyTypes.calls        the arguments of every call (without the callback)
//   hvFake.services.requests             request objects made through "services", in order;
//                                        each has .factory, .args, .started and its answer signal
//   hvFake._xhrBridge.requests           {id, url, method, body} of every page request
//   hvFake._xhrBridge.answer(id, body, conflict)   answer a page request (responseReady)
//   hvFake._xhrBridge.push(map)          queue a push and signal the page (responsePushToFrontend)
(function () {
    'use strict';

    function Signal() {
        var listeners = [];
        return {
            connect: function (fn) { listeners.push(fn); },
            disconnect: function (fn) {
                var index = listeners.indexOf(fn);
                if (index >= 0)
                    listeners.splice(index, 1);
            },
            emit: function () {
                var args = arguments;
                listeners.slice().forEach(function (fn) { fn.apply(null, args); });
            },
            listenerCount: function () { return listeners.length; }
        };
    }

    // A native method: records its arguments and hands its result to a trailing callback.
    function Method(result) {
        var method = function () {
            var args = Array.prototype.slice.call(arguments);
            var callback = typeof args[args.length - 1] === 'function' ? args.pop() : null;
            method.calls.push(args);
            var value = typeof method.result === 'function' ? method.result.apply(null, args) : method.result;
            if (callback)
                callback(value);
            return undefined;
        };
        method.calls = [];
        method.result = result;
        method.returns = function (value) { method.result = value; return method; };
        method.answersWith = function (fn) { method.result = fn; return method; };
        return method;
    }

    function object(methods, signals, properties) {
        var result = {};
        Object.keys(methods).forEach(function (name) { result[name] = Method(methods[name]); });
        signals.forEach(function (name) { result[name] = Signal(); });
        Object.keys(properties).forEach(function (name) { result[name] = properties[name]; });
        return result;
    }

    function makeShell() {
        return object({
            jsSignInReady: undefined, jsSignInClicked: undefined, jsClearAvatar: undefined, jsSetAvatar: undefined,
            setSelectedConfiguration: undefined, configurationOverridden: false,
            proxyTypes: [{ id: 'auto', label: 'Auto-detect' }, { id: 'noproxy', label: 'No proxy' },
                         { id: 'http', label: 'HTTP' }, { id: 'socks5', label: 'SOCKS5' }],
            proxySettings: { type: 'auto', host: '', port: 0, login: '', password: '' },
            setProxySettings: undefined, getAvatarForUser: '', getFileIcon: '', getDefaultFileIcon: '',
            getFileMetadata: {}, getUpdate: undefined, uploadLogFiles: undefined, createPerformanceTestSession: null
        }, ['signInFailed', 'avatarAvailable', 'loggedInUserAvatarAvailable', 'loggedInUserAvatarCleared',
            'updateReady', 'logFilesUploadFinished', 'settingsChanged', 'environmentChanged'], {
            backendServiceUrl: 'shell:', isDebug: false, currentVersion: '2.0.19.3647', branch: 'HalvorenProd',
            loggedInUserId: '', kelboxUsername: '', browserProvider: 'Keycloak', billingIsOn: false,
            logsLocation: '/logs', s3BucketList: [], autoS3BucketName: 'Automatic', selectedS3BucketName: '',
            selectedAuthSource: '', selectedConfiguration: 'live', configurationList: ['live'],
            webAppUrl: 'https://app.example', signUpPath: '/#/signup', profilePath: '/#/profile',
            downloadUpdateRunning: false
        });
    }

    function makeUi() {
        var boxIds = 0;
        var ui = object({
            frontendReady: undefined, getSourceId: '', setSplashScreen: undefined, setSplashScreenWithText: undefined,
            setMainWindowMaxMinSize: undefined, resizeMainWindow: undefined, browseUrl: true, browsePath: undefined,
            hideSend: undefined, chooseSendFile: [], collectFileInfos: [], chooseAvatar: '', chooseFolderLocation: '',
            showMessageBox: function () { return ++boxIds; }, showAlert: function () { return ++boxIds; },
            showUpdatePrompt: undefined, showMainWindow: undefined, focusMainWindow: undefined
        }, ['isLoggedInChanged', 'isSplashScreenChanged', 'splashScreenTextChanged', 'statusTextChanged',
            'redirectToLogin', 'messageBoxFinished', 'showSendView', 'showPreferencesView', 'showUserChatViewForContact',
            'drop', 'uploadFields', 'setTransfersDetailsTransferId'], {
            isLoggedIn: false, isSplashScreen: false, splashScreenText: '', statusText: ''
        });
        // Answers the last question as a user would: the button's index, the check box.
        ui.answerLastBox = function (answer, isChecked) {
            ui.messageBoxFinished.emit(answer, isChecked === true, boxIds);
        };
        return ui;
    }

    function makeBridge() {
        var queue = {};
        var bridge = object({
            registerWindow: undefined,
            request: true,
            getQueuedResponsePush: function () {
                var push = queue;
                queue = {};
                return push;
            }
        }, ['responseReady', 'responseReadyString', 'responseError', 'responsePushToFrontend'], {});
        bridge.requests = [];
        var request = bridge.request;
        bridge.request = function (id, url, method, body) {
            bridge.requests.push({ id: id, url: url, method: method, body: body });
            return request.apply(null, arguments);
        };
        bridge.request.calls = request.calls;
        bridge.answer = function (id, body, conflict) { bridge.responseReady.emit(id, body, conflict === true); };
        bridge.push = function (map) {
            Object.keys(map).forEach(function (key) { queue[key] = map[key]; });
            bridge.responsePushToFrontend.emit();
        };
        return bridge;
    }

    // Every factory of "services" hands back a request with its answer signal and start().
    function makeServices() {
        var services = { requests: [] };
        var answers = {
            createAddUsersRequest: 'usersRequestResponse', createInviteUsersRequest: 'usersRequestResponse'
        };
        ['createDACheckUpdateRequest', 'createCountryListRequest', 'createAddUsersRequest', 'createInviteUsersRequest',
         'createUserPlansRequest', 'createUserInfoRequest', 'createK7GetDestinationsRequest',
         'createK7ListProjectsRequest', 'createK7ListProjectFoldersRequest', 'createK7GetProjectRequest',
         'createK7ListFolderRequest', 'createK7GetFolderRequest', 'createK7GetAssetRequest', 'createK7GetFileRequest',
         'createResetUserPasswordRequest', 'createChangeUserPasswordRequest'].forEach(function (factory) {
            services[factory] = Method(function () {
                var request = { factory: factory, args: Array.prototype.slice.call(arguments), started: false };
                request[answers[factory] || 'finished'] = Signal();
                request.answer = function () {
                    var signal = request[answers[factory] || 'finished'];
                    signal.emit.apply(null, arguments);
                };
                request.start = function () { request.started = true; };
                request.deleted = false;
                request.deleteLater = function () { request.deleted = true; };
                services.requests.push(request);
                return request;
            });
        });
        services.getAuthSourcesListRequest = Method([]);
        // The requests one factory made, and the last of them.
        services.made = function (factory) {
            return services.requests.filter(function (request) { return request.factory === factory; });
        };
        services.last = function (factory) {
            return services.requests.filter(function (request) { return request.factory === factory; }).pop();
        };
        return services;
    }

    window.hvFake = {
        signal: Signal,
        method: Method,
        install: function () {
            hvFake.shell = window.shell = makeShell();
            hvFake.ui = window.ui = makeUi();
            hvFake._xhrBridge = window._xhrBridge = makeBridge();
            hvFake.services = window.services = makeServices();
            window._usedIds = {};
            window._xhrIdCounter = 0;
        }
    };

    // The native objects exist before any script of the page runs, as after the bootstrap.
    hvFake.install();
    if (typeof beforeEach === 'function')
        beforeEach(function () { hvFake.install(); });
})();
