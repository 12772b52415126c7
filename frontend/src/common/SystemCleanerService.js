// Forgets everything of the signed-in user. The views' caches register their clean-up under one
// of the steps below; the steps run in this order ("user": the signed-in user's own data, last).
angular.module('hv.Common')
    .factory('SystemCleanerService', ['$log', function ($log) {
        var steps = ['transfers', 'sendfile', 'contacts', 'destinations', 'contactRepository', 'user'];
        var cleaners = {};
        steps.forEach(function (step) { cleaners[step] = []; });
        return {
            steps: function () { return steps.slice(); },
            register: function (step, cleaner) {
                if (!cleaners[step] || typeof cleaner !== 'function')
                    throw new Error('SystemCleanerService: no clean-up step ' + step);
                cleaners[step].push(cleaner);
            },
            cleanSystem: function () {
                steps.forEach(function (step) {
                    cleaners[step].forEach(function (cleaner) {
                        try {
                            cleaner();
                        } catch (error) {
                            // The other steps still run: nothing of the old user may stay.
                            $log.error('SystemCleanerService: ' + step + ': ' + (error && error.stack || error));
                        }
                    });
                });
            }
        };
    }]);
