describe('sending from the send screen', function () {
    var upload;
    var project = { id: 'p-harbour', name: 'Harbour Film' };
    var folder = { id: 'f-rushes', name: 'Rushes', isWritable: true };
    function file(relpath, size) { return { isFile: true, relpath: relpath, filesize: size, filepath: '/h/' + relpath }; }
    function folderItem(relpath) { return { isFolder: true, relpath: relpath, filepath: '/h/' + relpath }; }

    beforeEach(module('hv.Main'));
    beforeEach(inject(function (SendFileUpload) { upload = SendFileUpload; }));

    it('refuses what cannot be sent, in order, with the reason', function () {
        var one = [file('a.mov', 1)];
        [[null, one, {}, false, 'You are currently offline, you need to be connected to the internet to send files'],
         [null, one, {}, true, 'Please add a receiver'],
         ['projects@morvanta', one, { project: project }, true, 'Selected project or folder error'],
         ['projects@morvanta', one, { project: project, destination: { id: 'x', name: 'X', isWritable: false } }, true,
          'Selected folder lacks write permissions'],
         ['projects@morvanta', [folderItem('F'), file('F/a', 1)], { project: project, destination: folder,
          k7Type: 'projectAttachments' }, true, 'Folder upload not allowed'],
         ['projects@morvanta', [file('a', 1), file('b', 1)], { project: project, destination: folder,
          k7Type: 'projectFileRevision' }, true, 'Only one file can be uploaded as project file new version'],
         ['library@morvanta', one, { asset: { id: 'a', isWritable: false } }, true, 'Selected asset lacks write permissions'],
         ['library@morvanta', [folderItem('F')], { asset: { id: 'a', isWritable: true } }, true, 'Folder upload not allowed'],
         ['bob\\40example.com@halvoren.com', [], {}, true, 'Please add one or more files'],
         ['projects@morvanta', one, { project: project, destination: folder }, true, null],
         ['bob\\40example.com@halvoren.com', one, {}, true, null]].forEach(function (c) {
            expect(upload.problem(c[0], c[1], c[2], c[3])).withContext(JSON.stringify(c.slice(0, 3))).toBe(c[4]);
        });
    });

    it('names an untitled transfer after the first item\'s top folder, or the item itself', function () {
        expect(upload.defaultName('', [file('Shoot/day1/a.mov', 1)])).toBe('Shoot');
        expect(upload.defaultName('', [file('a.mov', 1)])).toBe('a.mov');
        expect(upload.defaultName('Title', [file('a.mov', 1)])).toBe('Title');
    });

    it('posts one upload to a contact with every file and folder of the cache', function () {
        var cache = { name: '', description: 'd', files: [folderItem('Set'), file('Set/a.bin', 5), file('Set/x/y/c.txt', 7)] };
        var body = upload.body(cache, 'bob\\40example.com@halvoren.com', {});
        var transfer = body.uploads['@1'];
        expect(transfer.name).toBe('Set');
        expect(transfer.status).toBe('running');
        expect(transfer.recipients).toEqual({ 'bob\\40example.com@halvoren.com': { remoteStatus: 'pending' } });
        expect(transfer.files['/h/Set']).toEqual({ fileName: '/h/Set', relpath: 'Set' });
        expect(transfer.files['/h/Set/x/y/c.txt']).toEqual({ fileName: '/h/Set/x/y/c.txt', relpath: 'Set/x/y/c.txt', totalBytes: 7 });
        expect(transfer.agencyId).toBeUndefined();
        expect(transfer.selectedDestination).toBeUndefined();
    });

    it('posts a K7 project upload under the engine\'s account with the selection', function () {
        var cache = { name: 'T', description: '', files: [file('a.mov', 3)] };
        var transfer = upload.body(cache, 'projects@morvanta', {
            project: project, destination: folder, agency: { id: 'agency-demo' }, k7Type: 'projects'
        }).uploads['@1'];
        expect(Object.keys(transfer.recipients)).toEqual(['projects@morvanta']);
        expect(transfer.agencyId).toBe('agency-demo');
        expect(transfer.k7Type).toBe('projects');
        expect(transfer.selectedDestination).toEqual(folder);
        expect(angular.fromJson(transfer.description)).toEqual({ project: project, folder: folder });
    });
});
