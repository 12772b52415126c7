describe('the send-file cache', function () {
    var cache, permissions;

    beforeEach(module('hv.Main'));
    beforeEach(inject(function (SendFileCacheService, DestinationPermissions) {
        cache = SendFileCacheService;
        permissions = DestinationPermissions;
    }));

    function file(relpath, size, root) {
        return { isFile: true, relpath: relpath, filesize: size, filepath: (root || '/home/ann/') + relpath };
    }
    function folder(relpath, root) { return { isFolder: true, relpath: relpath, filepath: (root || '/home/ann/') + relpath }; }

    it('lists folders first and sums each top folder from the files below it', function () {
        cache.saveFiles([file('Shoot/day1/a.mov', 100), file('single.txt', 7), folder('Shoot'), folder('Shoot/day1'),
                         file('Shoot/b.mov', 50), folder('Empty')]);
        var files = cache.loadFiles();
        expect(files.slice(0, 3).every(function (item) { return item.isFolder; })).toBe(true);
        var visible = cache.loadVisibleItems();
        expect(Object.keys(visible).sort()).toEqual(['Empty', 'Shoot', 'single.txt']);
        expect(visible.Shoot.filecount).toBe(2);
        expect(visible.Shoot.foldersize).toBe(150);
        expect(visible.Empty.filecount).toBe(0);
        expect(cache.loadTransfer().fileCount).toBe(3);
        expect(cache.areThereEmptyFolders()).toBe(true);
        cache.removeEmptyFolders();
        expect(Object.keys(cache.loadVisibleItems()).sort()).toEqual(['Shoot', 'single.txt']);
    });

    it('has no visible items when empty', function () {
        expect(cache.loadVisibleItems()).toBeNull();
    });

    it('removes a folder with what is below it, but never a sibling whose name starts the same', function () {
        cache.saveFiles([folder('a'), file('a/x.bin', 1), folder('ab'), file('ab/y.bin', 2), file('abc.txt', 3)]);
        cache.removeItem(cache.loadVisibleItems().a);
        expect(cache.loadFiles().map(function (item) { return item.relpath; })).toEqual(['ab', 'ab/y.bin', 'abc.txt']);
        cache.removeItem(cache.loadVisibleItems()['abc.txt']);
        expect(Object.keys(cache.loadVisibleItems())).toEqual(['ab']);
    });

    it('merges new entries: the same file twice once, another file under the same name replaces it', function () {
        cache.addItems([file('a.mov', 10)]);
        cache.addItems([file('a.mov', 10)]);
        expect(cache.loadFiles().length).toBe(1);
        cache.addItems([file('a.mov', 20, '/media/card/')]);
        expect(cache.loadFiles()).toEqual([file('a.mov', 20, '/media/card/')]);
    });

    it('keeps the form and forgets everything on sign-out', inject(function (SystemCleanerService) {
        cache.saveForm({ name: 'T', description: 'D', recipients: ['bob'] });
        cache.addItems([file('a', 1)]);
        expect(cache.loadForm()).toEqual({ name: 'T', description: 'D', recipients: ['bob'] });
        SystemCleanerService.cleanSystem();
        expect(cache.loadTransfer()).toEqual({ name: '', description: '', recipients: [], files: [], fileCount: 0 });
    }));

    describe('destination permissions', function () {
        var form, contact, library, projects;
        beforeEach(inject(function (K7Accounts) {
            form = 'form' + 'abcdefghijklmnopqrstuvwx' + K7Accounts.suffix;
            contact = 'bob\\40example.com' + K7Accounts.suffix;
            library = 'library' + K7Accounts.suffix;
            projects = 'projects' + K7Accounts.suffix;
        }));

        it('judges the cached items plus the new ones against the chosen destination', function () {
            [[contact, [folder('Empty')], 'Sorry, you cannot send empty folders to a Contact'],
             [contact, [folder('Full'), file('Full/a', 1)], null],
             [contact, [], null],
             [library, [folder('Full'), file('Full/a', 1), folder('Empty')],
              'Sorry, you cannot upload empty folders into a Library'],
             [projects, [folder('Empty')], null],
             [null, [folder('Empty')], null],
             [form, [file('a', 1), file('b', 1)], 'Sorry, you have selected a Destination that only accepts one file. ' +
                 'Please either select a different destination, or choose proceed with only one file.'],
             [form, [file('a', 1)], null]].forEach(function (c) {
                cache.clearCache();
                permissions.setRootDestination(c[0]);
                var reason = permissions.whyAreFilesInvalid(c[1]);
                expect(reason ? reason.message : null).withContext(c[0] + ' ' + JSON.stringify(c[1])).toBe(c[2]);
            });
        });

        it('counts the files already listed: a second file for a form destination is refused', function () {
            cache.addItems([file('a', 1)]);
            permissions.setRootDestination(form);
            expect(permissions.areFilesValid([file('b', 1)])).toBe(false);
            expect(permissions.areFilesValid([])).toBe(true);
        });

        it('repairs on "Resolve" and clears the destination on "Cancel"', inject(function ($rootScope) {
            cache.saveFiles([folder('Empty'), folder('Full'), file('Full/a', 1)]);
            permissions.setRootDestination(library);
            var resolved = false;
            permissions.resolveReason(permissions.whyAreFilesInvalid([])).then(function () { resolved = true; });
            expect(hvFake.ui.showMessageBox.calls[0][3]).toEqual(['Resolve', 'Cancel']);
            hvFake.ui.answerLastBox(0);
            $rootScope.$digest();
            expect(resolved).toBe(true);
            expect(Object.keys(cache.loadVisibleItems())).toEqual(['Full']);

            cache.addItems([folder('Empty')]);
            var rejected = false;
            permissions.resolveReason(permissions.whyAreFilesInvalid([]))['catch'](function () { rejected = true; });
            hvFake.ui.answerLastBox(1);
            $rootScope.$digest();
            expect(rejected).toBe(true);
            expect(permissions.getRootDestination()).toBeNull();
        }));
    });
});
