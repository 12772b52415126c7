// Engine transfer maps for the transfers specs.
var transferFixtures = {
    map: function (overrides) {
        return angular.extend({
            name: '/Shoot', description: 'rushes', uniqueID: '{u-1}', started: 1000, elapsedMSecs: 10000,
            status: 'running', transferSpeed: 100, _: { version: 3 },
            sender: 'bob\\40example.com@halvoren.com',
            remoteInfo: { remoteStatus: 'running', remoteProgress: { 'a.bin': 300 }, remoteElapsedMSecs: 3000 },
            recipients: { 'bob\\40example.com@halvoren.com': { remoteStatus: 'running', remoteProgress: { 'a.bin': 200 } } },
            files: {
                'a.bin': { fileName: '/home/ann/a.bin', totalBytes: 1000, transferredBytes: 400 },
                'b.bin': { fileName: '/home/ann/b.bin', totalBytes: 1000, transferredBytes: 100 }
            }
        }, overrides || {});
    }
};
