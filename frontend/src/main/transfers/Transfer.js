// One transfer as the page shows it, made from the engine's transfer map (TransfersFactory).
// Derived amounts are computed on demand from the files and the other side's reports.
angular.module('hv.Main')
    .factory('Transfer', ['K7Accounts', function (K7Accounts) {
        function sum(values) {
            var total = 0;
            angular.forEach(values, function (value) {
                var number = Number(value);
                if (isFinite(number))
                    total += number;
            });
            return total;
        }
        function percent(part, whole) {
            var value = Math.floor(part / whole * 100);
            return isFinite(value) ? value : 0;
        }

        // map becomes the transfer's source: the factory's own map, whose parts nothing else holds.
        // The transfer shows the map's own file and other-side maps rather than copies of them: a
        // long history is kept once.
        function Transfer(map, backendId, type) {
            this.backendId = String(backendId);
            this.type = type;
            this.source = map;
            this.name = map.name;
            this.description = map.description;
            this.id = map.uniqueID;
            this.elapsedTime = Number(map.elapsedMSecs);
            this.started = Number(map.started);
            this.currentSpeed = Number(map.transferSpeed) || 0;
            this.status = map.status;
            this.k7Type = map.k7Type;
            this.k7UploadAgencyId = map.k7UploadAgencyId;
            this._ = angular.copy(map._ || {});
            if (type === 'download') {
                this.sender = map.sender;
                this.remoteInfo = map.remoteInfo || {};
                // What a download with every byte does before it ends: 'checking' its files, or
                // 'awaitingSender' for the sender's checksums (also aside in the queue);
                // 'unchecked' for one received without the sender's checksums, 'mismatch' for one
                // whose files did not match checksums that came later; empty otherwise.
                this.fileCheck = map.fileCheck || '';
                // The names files took beside their own, which were taken; empty when none did.
                this.savedAs = map.savedAs || '';
                // The received files that did not match checksums their sender gave late.
                this.checksumMismatch = map.checksumMismatch || '';
            } else {
                this.recipients = map.recipients || {};
            }
            this.files = [];
            var files = this.files;
            angular.forEach(map.files || {}, function (file) {
                if (!angular.isObject(file)) {
                    files.push({ totalBytes: 0, transferredBytes: 0 });
                    return;
                }
                file.totalBytes = Number(file.totalBytes) || 0;
                file.transferredBytes = Number(file.transferredBytes) || 0;
                // The view's name for the file's media report (TransfersUtils.pack leaves it out).
                file.metaData = file.fileMetadata;
                files.push(file);
            });
        }

        Transfer.prototype = {
            constructor: Transfer,
            getName: function () { return String(this.name).replace(/^\//, ''); },
            isIncoming: function () { return this.type === 'download'; },
            isOutgoing: function () { return this.type === 'upload'; },
            isK7: function () { return !!this.k7Type; },
            // The other sides: account to remote information.
            getRemoteClients: function () {
                if (this.isIncoming()) {
                    var clients = {};
                    clients[this.sender] = this.remoteInfo;
                    return clients;
                }
                return this.recipients || {};
            },
            getRemoteAccounts: function () { return Object.keys(this.getRemoteClients()); },
            getFirstRemoteAccount: function () { return this.getRemoteAccounts()[0]; },
            isMediaLibrary: function (account) {
                var accounts = account ? [account] : this.getRemoteAccounts();
                return accounts.some(function (one) { return K7Accounts.isMediaLibrary(one); });
            },
            getRemoteStatus: function () {
                if (this.isMediaLibrary())
                    return 'complete';
                var first = this.getRemoteClients()[this.getFirstRemoteAccount()];
                return first ? first.remoteStatus : undefined;
            },
            getTotalBytes: function () { return sum(this.files.map(function (file) { return file.totalBytes; })); },
            getLocalBytes: function () { return sum(this.files.map(function (file) { return file.transferredBytes; })); },
            getRemoteBytes: function () {
                var total = 0;
                angular.forEach(this.getRemoteClients(), function (info) { total += sum((info || {}).remoteProgress); });
                return total;
            },
            getReceivedBytes: function () { return this.isIncoming() ? this.getLocalBytes() : this.getRemoteBytes(); },
            getSentBytes: function () { return this.isIncoming() ? this.getRemoteBytes() : this.getLocalBytes(); },
            getProcessedBytes: function () { return this.isIncoming() ? this.getReceivedBytes() : this.getSentBytes(); },
            getRemainingBytes: function () { return this.getTotalBytes() - this.getProcessedBytes(); },
            getAverageSpeed: function () {
                return this.elapsedTime > 0 ? Math.round(this.getProcessedBytes() / (this.elapsedTime / 1000)) : 0;
            },
            // Milliseconds, whole seconds (a part of one counts as one: a fast transfer's last
            // bytes are not "-/-"); 0 while there is no speed to go by.
            getRemainingTime: function () {
                var speed = this.getAverageSpeed();
                return speed > 0 ? Math.ceil(this.getRemainingBytes() / speed) * 1000 : 0;
            },
            getDownloadedPercent: function () { return percent(this.getReceivedBytes(), this.getTotalBytes()); },
            getUploadedPercent: function () { return percent(this.getSentBytes(), this.getTotalBytes()); },
            getLocalPercent: function () {
                return this.isIncoming() ? this.getDownloadedPercent() : this.getUploadedPercent();
            },
            getRemotePercent: function () {
                return this.isIncoming() ? this.getUploadedPercent() : this.getDownloadedPercent();
            },
            // One other side's share: its bytes, percent and remaining time.
            getRemoteClientProgress: function (account) {
                var info = this.getRemoteClients()[account] || {};
                var processed = sum(info.remoteProgress);
                var total = this.getTotalBytes();
                var speed = processed / Number(info.remoteElapsedMSecs);
                return {
                    processed: processed,
                    percent: percent(processed, total),
                    remainingTime: speed > 0 && isFinite(speed) ? (total - processed) / speed : 0
                };
            }
        };
        return Transfer;
    }]);
