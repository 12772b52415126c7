// The contacts view with the roster bench's 500 contacts, in the page's own scripts over fake
// native objects: the time from the first "contacts" push to the painted list, and the page's
// script time for one presence change (a push of the whole roster with one contact flipped).
// Results land in window.hvBenchResult.
(function () {
    'use strict';
    var COUNT = Number((/[?&]contacts=(\d+)/.exec(location.search) || [])[1] || 500);
    var ROUNDS = 20;
    var SUFFIX = config.XMPP_DOMAIN;

    function account(i) { return 'p' + ('000' + i).slice(-4) + '\\40example.com' + SUFFIX; }
    function roster(onlineFlip) {
        var map = { _: { version: 1 } };
        for (var i = 0; i < COUNT; ++i) {
            map[account(i)] = { objectName: '', _: { version: 1 }, rosterNickName: 'Person ' + ('000' + i).slice(-4),
                                online: (i % 3 === 0) !== (i === onlineFlip), groups: [], requestsSubscription: false,
                                subscriptionTo: true, subscriptionFrom: true };
        }
        return map;
    }
    function paint() {
        // A hidden page gets no animation frames: then layout is forced instead.
        return new Promise(function (resolve) {
            if (document.hidden) {
                void document.body.offsetHeight;
                return setTimeout(resolve, 0);
            }
            requestAnimationFrame(function () { setTimeout(resolve, 0); });
        });
    }

    window.hvBenchResult = { done: false };
    window.addEventListener('error', function (event) {
        window.hvBenchResult = { done: true, error: String(event.message) + ' at ' + event.filename + ':' + event.lineno };
    });
    angular.module('hvContactsBench', ['hv.Templates', 'hv.Common', 'hv.Main'])
        .config(['$provide', function ($provide) {
            // The list reads the engine once: answered from the roster at once.
            $provide.decorator('$httpBackend', ['$delegate', function ($delegate) {
                return function (method, url, post, callback) {
                    if (url === 'contacts')
                        return callback(200, JSON.stringify({ contacts: roster(-1) }), '', 'OK');
                    callback(404, '{}', '', 'Not found');
                };
            }]);
        }]);

    var root = document.getElementById('bench');
    var injector = angular.bootstrap(root, ['hvContactsBench']);
    var $compile = injector.get('$compile'), $rootScope = injector.get('$rootScope');
    var HostEvtHandler = injector.get('HostEvtHandler'), DestinationsService = injector.get('DestinationsService');
    var $q = injector.get('$q');
    DestinationsService.getK7Destination = function () { return $q.when([]); };

    var started = performance.now();
    HostEvtHandler.handleEvent({ type: 'contacts', data: roster(-1) });
    var view = $compile('<div ng-include="\'contacts.list.tpl.html\'"></div>')($rootScope.$new());
    root.appendChild(view[0]);
    $rootScope.$digest();
    paint().then(function () {
        var rows = root.querySelectorAll('.hv-contact-row').length;
        var opened = performance.now() - started;
        var costs = [];
        var round = 0;
        function next() {
            if (round === ROUNDS) {
                costs.sort(function (a, b) { return a - b; });
                window.hvBenchResult = { done: true, contacts: COUNT, rows: rows, openMs: opened,
                                         presenceMedianMs: costs[Math.floor(costs.length / 2)], presenceMaxMs: costs[costs.length - 1],
                                         onlineDots: root.querySelectorAll('.hv-status-dot.online').length };
                return;
            }
            var t = performance.now();
            HostEvtHandler.handleEvent({ type: 'contacts', data: roster(round + 1) });
            $rootScope.$digest();
            costs.push(performance.now() - t);
            round += 1;
            paint().then(next);
        }
        next();
    });
})();
