// Turning engine maps into transfers and back, and the status and time texts of the views.
angular.module('hv.Main')
    .factory('TransfersUtils', ['TransfersFactory', 'TimestampParser', function (TransfersFactory, TimestampParser) {
        function capitalise(word) { return word ? word.charAt(0).toUpperCase() + word.substring(1) : ''; }
        function capitaliseWords(text) { return String(text).split(' ').map(capitalise).join(' '); }
        function british(text) { return String(text).replace('anceled', 'ancelled'); }
        function pad(number) { return (number < 10 ? '0' : '') + number; }
        function isTime(ms) { return angular.isNumber(ms) && isFinite(ms) && ms > 0; }
        var STATUSES = ['pending', 'paused', 'running', 'preparing', 'pausing', 'canceling', 'queued', 'queuing',
                        'failing', 'complete', 'failed', 'canceled', 'rejected'];

        var utils = {
            kindOf: function (url) { return String(url).slice(0, -1); },
            prepare: function (map, backendId, url) {
                var data = angular.extend({}, map, { backendId: backendId, type: utils.kindOf(url) });
                return TransfersFactory.create(data);
            },
            // Every entry of the reply's map under the URL, as transfers; invalid ones are skipped.
            unpackAll: function (reply, url) {
                var transfers = [];
                angular.forEach((reply || {})[url] || {}, function (map, backendId) {
                    if (backendId === '_')
                        return;
                    var transfer = utils.prepare(map, backendId, url);
                    if (transfer)
                        transfers.push(transfer);
                });
                return transfers;
            },
            // The engine's map of the transfer as the page last saw it, with the page's status,
            // version record and file progress (its files are the transfer's own), under its path.
            pack: function (transfer, url) {
                var map = angular.copy(transfer.source);
                map.status = transfer.status === 'pausing' ? 'paused' : transfer.status;
                map._ = angular.copy(transfer._);
                angular.forEach(map.files || {}, function (file) {
                    if (angular.isObject(file))
                        delete file.metaData;
                });
                var body = {};
                body[url] = map;
                return body;
            },
            // List rows: 5:03, 1:00:05, 2:03:00:00; below a minute in seconds.
            formatRemainingTime: function (ms) {
                if (!isTime(ms))
                    return '-/-';
                if (ms < 1000)
                    return '~1 second';
                if (ms < 60000) {
                    var seconds = Math.floor(ms / 1000);
                    return seconds + (seconds === 1 ? ' second' : ' seconds');
                }
                var parts = TimestampParser.parse(ms);
                var units = [parts.days, parts.hours, parts.minutes, parts.seconds];
                var first = 0;
                while (units[first] === 0)
                    first++;
                return units.slice(first).map(function (value, index) { return index ? pad(value) : String(value); })
                    .join(':');
            },
            // The details view: 1d 2h 5s.
            formatDetailsTime: function (ms) {
                if (!isTime(ms))
                    return '-/-';
                if (ms < 1000)
                    return '~1 second';
                var parts = TimestampParser.parse(ms);
                return [[parts.days, 'd'], [parts.hours, 'h'], [parts.minutes, 'm'], [parts.seconds, 's']]
                    .filter(function (unit) { return unit[0] > 0; })
                    .map(function (unit) { return unit[0] + unit[1]; }).join(' ');
            },
            listTimeText: function (transfer) {
                return utils.formatRemainingTime(transfer.getRemainingTime()) + ' remaining for ' + transfer.type;
            },
            // A running download that has every byte says what it still does instead of a time,
            // and so does one aside in the queue for the sender's checksums; empty for any other
            // transfer.
            fileCheckText: function (transfer) {
                if (transfer.fileCheck === 'awaitingSender' && (transfer.status === 'running' || transfer.status === 'queued'))
                    return 'Waiting for the sender\'s checksums';
                if (transfer.status === 'running' && transfer.fileCheck === 'checking')
                    return 'Checking the received files';
                return '';
            },
            // The status of a row or the details header; timeText is what a running transfer shows.
            getStatusOrTimeFromTransfer: function (transfer, timeText) {
                var status = transfer.status;
                var fileCheck = utils.fileCheckText(transfer);
                if (status === 'running')
                    return fileCheck || timeText;
                if (fileCheck)
                    return fileCheck;
                var own = transfer.isIncoming() ? 'download' : 'upload';
                var other = transfer.isIncoming() ? 'upload' : 'download';
                var remote = transfer.getRemoteStatus();
                var text = capitalise(status);
                if (status === 'canceled' || status === 'failed') {
                    text = capitaliseWords(own + ' ' + status);
                } else if (status === 'complete' || status === 'rejected') {
                    // A failed download leaves the upload deliverable: an upload's row tells
                    // only of a recipient's decision.
                    var told = remote === 'canceled' || remote === 'rejected' ||
                        (remote === 'failed' && transfer.isIncoming());
                    if (told)
                        text = capitaliseWords(other + ' ' + remote);
                    else if (status === 'complete' && remote === 'complete')
                        text = transfer.isIncoming() ? 'Received' : 'Delivered';
                    else
                        text = capitaliseWords(own + ' ' + status);
                }
                if (status === 'complete' && transfer.fileCheck === 'unchecked')
                    text += ', not checked';
                // Checked against a checksum that came after it was received, and not matched.
                if (status === 'complete' && transfer.fileCheck === 'mismatch')
                    text += ', checksum mismatch';
                return british(text);
            },
            // A download received without the sender's checksums of some of its files: the
            // details say what was not done.
            uncheckedNote: function (transfer) {
                return transfer.status === 'complete' && transfer.fileCheck === 'unchecked'
                    ? 'The sender did not give the checksums: the received files were not checked.' : '';
            },
            // Why a failed transfer failed, as the engine says it; empty for any other.
            failureReason: function (transfer) {
                var text = transfer.status === 'failed' ? (transfer.source || {}).errorString : '';
                return String(text || '').trim();
            },
            // What a row says below its status: why it failed, or of a received download, which
            // files did not match the sender's late checksums and which took names beside their own.
            noteText: function (transfer) {
                var failed = utils.failureReason(transfer);
                if (failed || transfer.status !== 'complete' || !transfer.isIncoming())
                    return failed;
                return [transfer.checksumMismatch, transfer.savedAs]
                    .map(function (text) { return String(text || '').trim(); })
                    .filter(function (text) { return text; }).join('. ');
            },
            // One other side in the details view.
            // A side that has not reported yet has no status the page knows (the engine names that
            // "***invalid***"): it reads as such.
            formatRemoteStatus: function (transfer, account, timeText) {
                if (transfer.status === 'failed')
                    return 'Failed';
                var info = transfer.getRemoteClients()[account] || {};
                if (info.remoteStatus === 'running')
                    return timeText;
                if (STATUSES.indexOf(info.remoteStatus) < 0)
                    return 'No report yet';
                return british(capitalise(info.remoteStatus));
            }
        };
        return utils;
    }]);
