// The one facade through which the page reaches the native objects "shell", "ui", "_xhrBridge"
// and "services". Over the web channel every native result arrives later, through the callback
// that a call passes last; signals arrive as events.
angular.module('hv.Common')
    .provider('HostEnv', function () {
        this.$get = ['$q', '$window', '$log', 'AccountAddress', function ($q, $window, $log, AccountAddress) {
            var native = {};
            ['config', 'shell', 'ui', '_xhrBridge', 'services'].forEach(function (name) {
                native[name] = $window[name];
                if (native[name] === null || typeof native[name] !== 'object')
                    throw new Error('System object is missing, aborting');
            });
            var shell = native.shell, ui = native.ui, bridge = native._xhrBridge, services = native.services;

            // A native method with a trailing callback for its result. A member the native object does
            // not offer is logged and answers nothing, so that one missing member costs one feature.
            var missing = {};
            function call(object, method, args, callback) {
                if (!object || typeof object[method] !== 'function') {
                    if (!missing[method])
                        $log.warn('HostEnv: the native side offers no ' + method);
                    missing[method] = true;
                    if (typeof callback === 'function')
                        callback(undefined);
                    return undefined;
                }
                var all = Array.prototype.slice.call(args || []);
                all.push(function (result) {
                    if (typeof callback === 'function')
                        callback(result);
                });
                return object[method].apply(object, all);
            }
            // A native result as a promise.
            function ask(object, method, args) {
                var deferred = $q.defer();
                call(object, method, args, function (result) { deferred.resolve(result); });
                return deferred.promise;
            }
            function signal(object, name) {
                return object && object[name] ? object[name] : { connect: angular.noop, disconnect: angular.noop };
            }
            // A request object made through "services": its answer signal goes to the callback, then it starts.
            // The page owns what a factory made: the request is deleted once it has answered.
            function startRequest(factory, args, answerSignal, callback) {
                call(services, factory, args, function (request) {
                    if (!request)
                        return;
                    request[answerSignal || 'finished'].connect(function () {
                        if (typeof callback === 'function')
                            callback.apply(null, arguments);
                        if (typeof request.deleteLater === 'function')
                            request.deleteLater();
                    });
                    request.start();
                });
            }
            function k7(factory, args) {
                var deferred = $q.defer();
                startRequest(factory, args, 'finished', function (result) { deferred.resolve(result); });
                return deferred.promise;
            }
            function trimmedUrl(path, fallback) {
                return (String(shell.webAppUrl || '') + String(path || fallback)).trim();
            }

            // One callback per open question: an answer goes to the question it belongs to.
            var questions = {};
            signal(ui, 'messageBoxFinished').connect(function (answer, isChecked, boxId) {
                var callback = questions[boxId];
                delete questions[boxId];
                if (typeof callback === 'function')
                    callback(answer, isChecked);
            });

            var service;
            service = {
                getXhrPrefix: function () {
                    var prefix = String(shell.backendServiceUrl || '');
                    return /[\/\\]$/.test(prefix) ? prefix : prefix + '/';
                },
                isDebug: function () { return shell.isDebug === true; },
                isMac: function () { return /^Mac/.test($window.navigator.platform || ''); },
                getCurrentVersion: function () { return shell.currentVersion; },
                getCurrentBranch: function () { return shell.branch; },
                getLoggedInUserAccount: function () { return shell.loggedInUserId; },
                getKelboxUserEmail: function () { return AccountAddress.unescapeUser(shell.kelboxUsername || ''); },
                getBrowserProvider: function () { return shell.browserProvider; },
                isBillingEnabled: (function (on) { return function () { return on; }; })(shell.billingIsOn === true),
                logsLocation: (function (where) { return function () { return where; }; })(shell.logsLocation),
                getS3BucketList: function () { return shell.s3BucketList || []; },
                autoS3BucketName: function () { return shell.autoS3BucketName; },
                selectedS3BucketName: function (name) {
                    if (name === undefined)
                        return shell.selectedS3BucketName;
                    if (name !== 'Automatic' && (shell.s3BucketList || []).indexOf(name) >= 0)
                        shell.selectedS3BucketName = name;
                },
                selectedAuthSource: function (source) {
                    if (source === undefined)
                        return shell.selectedAuthSource || '';
                    if (source)
                        shell.selectedAuthSource = source;
                },
                selectedConfiguration: function (name) {
                    if (name === undefined)
                        return shell.selectedConfiguration;
                    call(shell, 'setSelectedConfiguration', [name]);
                },
                getConfigurationList: function () { return shell.configurationList || []; },
                setSelectedConfiguration: function (name) { call(shell, 'setSelectedConfiguration', [name]); },
                configurationOverridden: function () { return ask(shell, 'configurationOverridden'); },
                signInReady: function () { call(shell, 'jsSignInReady'); },
                signInClicked: function (username, password, autoLogin) {
                    call(shell, 'jsSignInClicked', [username, password, autoLogin === true]);
                },
                signInFailed: signal(shell, 'signInFailed'),
                isLoggedIn: function () { return ui.isLoggedIn === true; },
                isLoggedInChanged: signal(ui, 'isLoggedInChanged'),
                redirectToLogin: signal(ui, 'redirectToLogin'),
                isSplashScreen: function () { return ui.isSplashScreen === true; },
                setSplashScreen: function (splash, loading) { call(ui, 'setSplashScreen', [splash, loading]); },
                getSplashScreenText: function () { return ui.splashScreenText || ''; },
                getSourceId: function () { return ask(ui, 'getSourceId'); },
                setMainWindowMaxMinSize: function () { call(ui, 'setMainWindowMaxMinSize'); },
                resizeMainWindow: function (width, height) { call(ui, 'resizeMainWindow', [width, height]); },
                showMessageBox: function (imagePath, mainText, additionalText, buttonNames, checkboxText,
                                          isCheckboxChecked, callback) {
                    call(ui, 'showMessageBox', [imagePath || '', mainText || '', additionalText || '',
                                                buttonNames || [], checkboxText || '', isCheckboxChecked === true],
                         function (boxId) { questions[boxId] = callback; });
                },
                browseUrl: function (url) { call(ui, 'browseUrl', [url]); },
                browsePath: function (path) { call(ui, 'browsePath', [path]); },
                openSignUpInWebBrowser: function () { service.browseUrl(trimmedUrl(shell.signUpPath, '/#/signup')); },
                openProfileInWebBrowser: function () { service.browseUrl(trimmedUrl(shell.profilePath, '/#/profile')); },
                openAddCreditInWebBrowser: function () { service.browseUrl(trimmedUrl('/#/subscriptions/plans')); },
                goToSendFiles: signal(ui, 'showSendView'),
                showPreferencesView: signal(ui, 'showPreferencesView'),
                openChatWithContact: function (callback) { signal(ui, 'showUserChatViewForContact').connect(callback); },
                dnd: signal(ui, 'drop'),
                uploadFields: signal(ui, 'uploadFields'),
                hideSend: function (hidden) { call(ui, 'hideSend', [hidden === true]); },
                selectFiles: function (callback) {
                    call(ui, 'chooseSendFile', [], function (files) { callback(files || []); });
                },
                // The file records of local paths (folders expanded), as a drop carries them.
                fileRecords: function (paths) {
                    return ask(ui, 'collectFileInfos', [paths || []]).then(function (records) { return records || []; });
                },
                chooseAvatar: function () { return ask(ui, 'chooseAvatar'); },
                chooseFolderLocation: function (prompt, initial) {
                    return ask(ui, 'chooseFolderLocation', [prompt || '', initial || '']);
                },
                getAvatarForUser: function (account) { return ask(shell, 'getAvatarForUser', [account]); },
                avatarUpdate: signal(shell, 'avatarAvailable'),
                loggedInUserAvatarUpdate: signal(shell, 'loggedInUserAvatarAvailable'),
                loggedInUserAvatarRemoved: signal(shell, 'loggedInUserAvatarCleared'),
                setAvatar: function (dataUrl) { call(shell, 'jsSetAvatar', [dataUrl]); },
                clearAvatar: function () { call(shell, 'jsClearAvatar'); },
                getFileMetadata: function (path) { return ask(shell, 'getFileMetadata', [path]); },
                getFileIcon: function (path, width, height) { return ask(shell, 'getFileIcon', [path, width, height]); },
                getDefaultFileIcon: function (width, height) { return ask(shell, 'getDefaultFileIcon', [width, height]); },
                registerWindow: function (name) { call(bridge, 'registerWindow', [name]); },
                getQueuedResponsePush: function (name, callback) {
                    call(bridge, 'getQueuedResponsePush', [name], function (push) { callback(push || {}); });
                },
                responsePushToFrontend: signal(bridge, 'responsePushToFrontend'),
                checkUpdate: function (callback) { startRequest('createDACheckUpdateRequest', [], 'finished', callback); },
                downloadUpdate: function () { call(shell, 'getUpdate'); },
                subscribeToDownloadUpdate: function (callback) { signal(shell, 'updateReady').connect(callback); },
                installUpdate: function () { call(ui, 'showUpdatePrompt'); },
                isDownloadUpdateRunning: function () { return shell.downloadUpdateRunning === true; },
                uploadLogs: function () {
                    var deferred = $q.defer();
                    var finished = signal(shell, 'logFilesUploadFinished');
                    var once = function (error, errorString) {
                        finished.disconnect(once);
                        deferred.resolve({ statusCode: error, message: errorString });
                    };
                    finished.connect(once);
                    call(shell, 'uploadLogFiles', ['', '']);
                    return deferred.promise;
                },
                proxyTypes: function () { return ask(shell, 'proxyTypes'); },
                proxySettings: function () { return ask(shell, 'proxySettings'); },
                setProxySettings: function (settings) { call(shell, 'setProxySettings', [settings]); },
                getCountryList: function (callback) { startRequest('createCountryListRequest', [], 'finished', callback); },
                getSubscriptionPlans: function (callback) { startRequest('createUserPlansRequest', [], 'finished', callback); },
                getUserProfile: function (callback) { startRequest('createUserInfoRequest', [], 'finished', callback); },
                changeLoggedInUserPassword: function (current, next, callback) {
                    startRequest('createChangeUserPasswordRequest', [current, next], 'finished', callback);
                },
                sendResetPasswordEmail: function (email, callback) {
                    startRequest('createResetUserPasswordRequest', [email], 'finished', callback);
                },
                addUsers: function (emails, callback) {
                    startRequest('createAddUsersRequest', [emails], 'usersRequestResponse', callback);
                },
                inviteUsers: function (emails, callback) {
                    startRequest('createInviteUsersRequest', [emails], 'usersRequestResponse', callback);
                },
                getAuthSourcesList: function (callback) {
                    call(services, 'getAuthSourcesListRequest', [], function (list) {
                        callback(angular.isArray(list) ? list : []);
                    });
                },
                K7GetDestinationsRequest: function () { return k7('createK7GetDestinationsRequest', []); },
                K7ListProjectsRequest: function (agencyId, search, page, size) {
                    return k7('createK7ListProjectsRequest', [agencyId, search, page, size]);
                },
                K7ListProjectFoldersRequest: function (agencyId, projectId, search, page, size) {
                    return k7('createK7ListProjectFoldersRequest', [agencyId, projectId, search, page, size]);
                },
                K7ListFolderRequest: function (agencyId, folderId, search, page, size) {
                    return k7('createK7ListFolderRequest', [agencyId, folderId, search, page, size]);
                },
                K7GetProjectRequest: function (agencyId, projectId) {
                    return k7('createK7GetProjectRequest', [agencyId, projectId]);
                },
                K7GetFolderRequest: function (agencyId, folderId) { return k7('createK7GetFolderRequest', [agencyId, folderId]); },
                K7GetAssetRequest: function (agencyId, assetId) { return k7('createK7GetAssetRequest', [agencyId, assetId]); },
                K7GetFileRequest: function (agencyId, fileId) { return k7('createK7GetFileRequest', [agencyId, fileId]); },
                // The native objects, for the few services that add operations of their own (the
                // diagnostics runners): views use the operations above.
                nativeObject: function (name) { return native[name]; }
            };
            return service;
        }];
    });
