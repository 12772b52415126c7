// Splits each fetched push map into one event per key, in key order, and hands each event to the
// subscribers of its subject in subscription order.
angular.module('hv.Common')
    .factory('HostEvtObserver', ['$rootScope', '$log', 'HostEvtFactory', 'HostEvtTransport',
        function ($rootScope, $log, HostEvtFactory, HostEvtTransport) {
            var subscribers = {};

            function dispatch(push) {
                Object.keys(push || {}).sort().forEach(function (key) {
                    var event = HostEvtFactory.getEvent(key, push[key]);
                    (subscribers[event.type] || []).slice().forEach(function (callback) {
                        try {
                            callback(event);
                        } catch (error) {
                            // One faulty subscriber must not cost the others their event.
                            $log.error('HostEvtObserver: ' + key + ': ' + (error && error.stack || error));
                        }
                    });
                });
            }

            return {
                subscribe: function (topic, callback) {
                    if (!HostEvtFactory.isSubject(topic) || typeof callback !== 'function')
                        return false;
                    (subscribers[topic] = subscribers[topic] || []).push(callback);
                    return true;
                },
                unsubscribe: function (topic, callback) {
                    var list = subscribers[topic] || [];
                    var index = list.indexOf(callback);
                    if (index >= 0)
                        list.splice(index, 1);
                },
                onPush: function () {
                    HostEvtTransport.getEvent(function (push) {
                        if ($rootScope.$$phase)
                            dispatch(push);
                        else
                            $rootScope.$apply(function () { dispatch(push); });
                    });
                }
            };
        }]);
