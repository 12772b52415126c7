// Opens the web channel, publishes the native objects as page globals, starts the application
// and tells the window that the page is ready.
(function () {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
        console.log('bridge_bootstrap: qt.webChannelTransport not available, skipping Angular bootstrap');
        return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
        shell = channel.objects.shell || null;
        ui = channel.objects.ui || null;
        _xhrBridge = channel.objects._xhrBridge || null;
        services = channel.objects.services || null;
        window._connectXhrBridgeSignals();
        if (typeof angular !== 'undefined')
            angular.bootstrap(document.documentElement, ['hv']);
        else if (typeof window.onShellReady === 'function')
            window.onShellReady();
        if (ui && typeof ui.frontendReady === 'function') {
            ui.frontendReady();
            console.log('bridge_bootstrap: frontendReady');
        }
    });
})();
