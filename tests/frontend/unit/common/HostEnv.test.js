describe('HostEnv', function () {
    beforeEach(module('hv.Common'));

    it('refuses to start without every native object', function () {
        window.services = null;
        expect(function () { inject(function (HostEnv) {}); }).toThrowError(/System object is missing, aborting/);
    });

    it('puts one "/" after the request prefix', inject(function (HostEnv) {
        [['shell:', 'shell:/'], ['shell:/', 'shell:/'], ['shell:\\', 'shell:\\'], ['', '/']].forEach(function (row) {
            hvFake.shell.backendServiceUrl = row[0];
            expect(HostEnv.getXhrPrefix()).toBe(row[1]);
        });
    }));

    it('gives each question\'s answer to that question\'s callback', inject(function (HostEnv) {
        var answers = [];
        HostEnv.showMessageBox('', 'Delete?', '', ['Yes', 'No'], '', false, function (a) { answers.push(['first', a]); });
        HostEnv.showMessageBox('', 'Quit?', '', ['Yes', 'No'], 'Ask again', true, function (a, c) { answers.push(['second', a, c]); });
        expect(hvFake.ui.showMessageBox.calls[1]).toEqual(['', 'Quit?', '', ['Yes', 'No'], 'Ask again', true]);
        hvFake.ui.messageBoxFinished.emit(1, false, 1);
        hvFake.ui.messageBoxFinished.emit(0, true, 2);
        hvFake.ui.messageBoxFinished.emit(0, true, 2);
        expect(answers).toEqual([['first', 1], ['second', 0, true]]);
    }));

    it('writes a bucket only from the list and never "Automatic"; ignores an empty sign-in source',
       inject(function (HostEnv) {
        hvFake.shell.s3BucketList = ['Automatic', 'eu-1'];
        HostEnv.selectedS3BucketName('us-9');
        HostEnv.selectedS3BucketName('Automatic');
        expect(hvFake.shell.selectedS3BucketName).toBe('');
        HostEnv.selectedS3BucketName('eu-1');
        expect(HostEnv.selectedS3BucketName()).toBe('eu-1');
        HostEnv.selectedAuthSource('src-2');
        HostEnv.selectedAuthSource('');
        expect(HostEnv.selectedAuthSource()).toBe('src-2');
    }));

    it('starts a request through "services" and hands its answer over', inject(function (HostEnv, $rootScope) {
        var result = null;
        HostEnv.K7GetProjectRequest('ag-1', 'p-9').then(function (answer) { result = answer; });
        var request = hvFake.services.last('createK7GetProjectRequest');
        expect(request.args).toEqual(['ag-1', 'p-9']);
        expect(request.started).toBe(true);
        expect(request.deleted).toBe(false);
        request.answer({ id: 'p-9' });
        $rootScope.$digest();
        expect(result).toEqual({ id: 'p-9' });
        // The native request is not kept after its answer.
        expect(request.deleted).toBe(true);
    }));

    it('reports the log upload\'s end once', inject(function (HostEnv, $rootScope) {
        var results = [];
        HostEnv.uploadLogs().then(function (r) { results.push(r); });
        hvFake.shell.logFilesUploadFinished.emit(0, '');
        hvFake.shell.logFilesUploadFinished.emit(5, 'late');
        $rootScope.$digest();
        expect(results).toEqual([{ statusCode: 0, message: '' }]);
        expect(hvFake.shell.logFilesUploadFinished.listenerCount()).toBe(0);
    }));

    it('answers nothing for a native member that is missing, and goes on', inject(function (HostEnv, $rootScope, $log) {
        delete hvFake.ui.getSourceId;
        delete hvFake.ui.setSplashScreen;
        var answered = 'not yet';
        HostEnv.getSourceId().then(function (id) { answered = id; });
        HostEnv.setSplashScreen(false, false);
        $rootScope.$digest();
        expect(answered).toBeUndefined();
        expect($log.warn.logs.length).toBe(2);
    }));
});
