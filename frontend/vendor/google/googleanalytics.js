// The page's analytics queue. It stays on this machine: no tracking script is loaded and nothing is
// sent anywhere, so the page's page views and click events only fill a short local queue.
(function () {
    'use strict';
    var limit = 200;
    var queue = window._gaq = window._gaq || [];
    function record(entry) {
        queue.push(entry);
        if (queue.length > limit)
            queue.splice(0, queue.length - limit);
    }
    record(['_setAccount', '']);
    record(['_setDomainName', 'none']);

    var timer = null;
    function pageView() {
        record(['_trackPageview']);
    }
    window.addEventListener('focus', function () {
        pageView();
        if (timer === null)
            timer = window.setInterval(pageView, 60000);
    });
    window.addEventListener('blur', function () {
        if (timer !== null) {
            window.clearInterval(timer);
            timer = null;
        }
    });
    document.addEventListener('click', function () {
        record(['_trackEvent', 'button', 'click', 'unknown', undefined, false]);
    }, true);
})();
