// The user's plans from the middle tier, and the texts the subscriptions tab shows for each.
angular.module('hv.Main.Settings').factory('SettingsSubscriptionService', ['$q', '$filter', 'HostEnv',
    function ($q, $filter, HostEnv) {
        var ERROR = 'Could not load plan data because of error';

        function date(value, format) {
            return value ? $filter('ordinalDate')(value, format) : '';
        }

        var service = {
            ERROR: ERROR,

            fetchPlans: function () {
                var deferred = $q.defer();
                HostEnv.getSubscriptionPlans(function (answer) {
                    var plans = angular.isObject(answer) && angular.isArray(answer.plans) ? answer.plans : null;
                    if (plans)
                        deferred.resolve(plans);
                    else
                        deferred.reject(ERROR);
                });
                return deferred.promise;
            },

            // The texts of one plan.
            describe: function (plan) {
                var bytes = plan.currentBytes || {};
                var total = Number(bytes.total) || 0;
                var used = Math.max(total - (Number(bytes.available) || 0), 0);
                var dataAmount = $filter('dataAmountFilter');
                var from = plan.subscriptionLastRenewedAt, to = plan.subscriptionRenewsAt;
                return {
                    free: plan.subscriptionPackage === 'free',
                    total: dataAmount(total),
                    used: dataAmount(used),
                    usedPercent: total > 0 ? Math.round(used / total * 100) : 0,
                    hasPeriod: !!(from || to),
                    from: date(from, 'd MMMM'),
                    to: date(to, 'd MMMM yyyy')
                };
            }
        };
        return service;
    }]);
