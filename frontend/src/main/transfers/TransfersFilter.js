// What a list shows: the kind's transfers in the filter's status (all without one) whose name
// holds the search text, newest first; and the counts beside the status filter's entries.
angular.module('hv.Main')
    .factory('TransfersFilter', function () {
        var outgoingEntries = [['', 'All outgoing transfers'], ['failed', 'Failed'], ['running', 'In progress'],
                               ['paused', 'Paused'], ['complete', 'Completed'], ['canceled', 'Cancelled'],
                               ['rejected', 'Rejected']];
        var incomingEntries = [['', 'All incoming transfers']].concat(outgoingEntries.slice(1), [['pending', 'Pending']]);
        return {
            apply: function (transfers, statusFilter, search) {
                var status = String(statusFilter || '').toLowerCase();
                var text = String(search || '').toLowerCase();
                return (transfers || []).filter(function (transfer) {
                    return (!status || String(transfer.status).toLowerCase() === status) &&
                        String(transfer.name).toLowerCase().indexOf(text) >= 0;
                }).sort(function (a, b) { return b.started - a.started; });
            },
            // The status select's entries for a kind: {key, label} with the count in the label.
            entries: function (kind, transfers) {
                transfers = transfers || [];
                return (kind === 'download' ? incomingEntries : outgoingEntries).map(function (entry) {
                    var count = entry[0] ? transfers.filter(function (t) { return t.status === entry[0]; }).length
                        : transfers.length;
                    return { key: entry[0], label: entry[1] + ' (' + count + ')', count: count };
                });
            }
        };
    });
