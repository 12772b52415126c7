// Applies one push event. The views' caches register the handler of their subject
// (register(subject, fn)); the signed-in user is handled here.
angular.module('hv.Common')
    .factory('HostEvtHandler', ['$log', 'HostEvtFactory', 'LoggedInUserService',
        function ($log, HostEvtFactory, LoggedInUserService) {
            var handlers = {
                loggedInUser: [function (event) { LoggedInUserService.setUserSync(event.data); }],
                uploadFieldsData: [],
                uploadrequest: []
            };
            return {
                register: function (subject, handler) {
                    if (!HostEvtFactory.isSubject(subject) || typeof handler !== 'function')
                        throw new Error('HostEvtHandler: cannot handle ' + subject);
                    (handlers[subject] = handlers[subject] || []).push(handler);
                },
                handleEvent: function (event) {
                    if (!event || !event.type)
                        return;
                    var list = handlers[event.type];
                    if (!list)
                        $log.debug('HostEvtHandler: nothing handles ' + event.type + ' yet');
                    (list || []).forEach(function (handler) { handler(event); });
                }
            };
        }]);
