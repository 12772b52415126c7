// The lines of one chat view: the contact's messages and lines about the transfers exchanged with
// the contact, in time order, and the index from which they are shown.
angular.module('hv.Main.Chats').factory('ChatTimeline', function () {
    var DAY_MS = 24 * 3600 * 1000;

    function remoteStatus(transfer) {
        if (typeof transfer.getRemoteStatus === 'function')
            return transfer.getRemoteStatus();
        var clients = transfer.type === 'download' ? [transfer.remoteInfo] :
            Object.keys(transfer.recipients || {}).map(function (key) { return transfer.recipients[key]; });
        return clients.length && clients[0] ? clients[0].remoteStatus : undefined;
    }

    function quoted(transfer) {
        var name = typeof transfer.getName === 'function' ? transfer.getName() : transfer.name;
        return '"' + name + '"';
    }

    var timeline = {
        // The start line of a transfer.
        startLine: function (transfer) {
            var incoming = transfer.type === 'download';
            return {
                text: (incoming ? 'You\'ve been sent a transfer ' : 'You\'ve just sent a transfer ') + quoted(transfer),
                isIncoming: incoming, timestamp: Number(transfer.started), isTransfer: true
            };
        },

        // The line for the other side's completion (remote) or this side's (local), at the given time.
        completionLine: function (transfer, remote, at) {
            var incoming = transfer.type === 'download';
            var uploaded = incoming === remote;
            return {
                text: 'Transfer ' + quoted(transfer) + (uploaded ? ' has been uploaded' : ' has been received'),
                isIncoming: incoming, timestamp: Number(at) + (uploaded ? 1 : 2), isTransfer: true
            };
        },

        isRemoteComplete: function (transfer) { return remoteStatus(transfer) === 'complete'; },
        isLocalComplete: function (transfer) { return transfer.status === 'complete'; },

        transferLines: function (transfer) {
            var lines = [timeline.startLine(transfer)];
            if (timeline.isRemoteComplete(transfer))
                lines.push(timeline.completionLine(transfer, true, transfer.started));
            if (timeline.isLocalComplete(transfer))
                lines.push(timeline.completionLine(transfer, false, transfer.started));
            return lines;
        },

        build: function (messages, transfers) {
            var lines = (messages || []).slice();
            (transfers || []).forEach(function (transfer) { lines = lines.concat(timeline.transferLines(transfer)); });
            return timeline.sort(lines);
        },

        sort: function (lines) {
            // Stable, so lines of one instant keep their order.
            return lines.map(function (line, i) { return { line: line, i: i }; })
                .sort(function (a, b) { return (a.line.timestamp - b.line.timestamp) || (a.i - b.i); })
                .map(function (entry) { return entry.line; });
        },

        // The index of the first line at or after the time, or the count when there is none.
        indexSince: function (lines, since) {
            for (var i = 0; i < lines.length; ++i) {
                if (lines[i].timestamp >= since)
                    return i;
            }
            return lines.length;
        },

        // Today's lines, and at least the last three.
        firstShown: function (lines, now) {
            var midnight = new Date(now);
            midnight.setHours(0, 0, 0, 0);
            return Math.min(Math.max(lines.length - 3, 0), timeline.indexSince(lines, midnight.getTime()));
        },

        periods: { day: DAY_MS, week: 7 * DAY_MS, month: 30 * DAY_MS }
    };
    return timeline;
});
