// What Send checks before it sends, and the new upload it posts.
angular.module('hv.Main.SendFile')
    .factory('SendFileUpload', ['K7Accounts', function (K7Accounts) {
        function hasIdAndName(item) { return angular.isObject(item) && !!item.id && !!item.name; }
        var upload = {
            // The reason a send cannot go, or null. selection: the K7 selection's project,
            // destination (folder), asset and k7Type.
            problem: function (recipient, items, selection, online) {
                selection = selection || {};
                var folders = items.some(function (item) { return item.isFolder; });
                if (!online)
                    return 'You are currently offline, you need to be connected to the internet to send files';
                if (!recipient)
                    return 'Please add a receiver';
                if (K7Accounts.isProjects(recipient)) {
                    if (!hasIdAndName(selection.project) || !hasIdAndName(selection.destination))
                        return 'Selected project or folder error';
                    if (selection.destination.isWritable === false)
                        return 'Selected folder lacks write permissions';
                    if (selection.k7Type && selection.k7Type !== 'projects' && folders)
                        return 'Folder upload not allowed';
                    if (selection.k7Type === 'projectFileRevision' && items.length > 1)
                        return 'Only one file can be uploaded as project file new version';
                }
                if (K7Accounts.isLibrary(recipient) && selection.asset) {
                    if (selection.asset.isWritable === false)
                        return 'Selected asset lacks write permissions';
                    if (folders)
                        return 'Folder upload not allowed';
                }
                if (!items.length)
                    return 'Please add one or more files';
                return null;
            },
            // The title, or the first item's top folder (the item itself when it has none).
            defaultName: function (title, items) {
                if (title)
                    return title;
                return items.length ? String(items[0].relpath).split('/')[0] : '';
            },
            // The body of POST "uploads" for one recipient. The K7 destinations go to the engine
            // under its own names for them.
            body: function (cache, recipient, selection, formData) {
                selection = selection || {};
                var account = recipient;
                if (K7Accounts.isProjects(recipient))
                    account = K7Accounts.PROJECTS;
                else if (K7Accounts.isLibrary(recipient))
                    account = K7Accounts.LIBRARY;
                var transfer = {
                    name: upload.defaultName(cache.name, cache.files),
                    description: cache.description,
                    status: 'running',
                    recipients: {},
                    files: {}
                };
                transfer.recipients[account] = { remoteStatus: 'pending' };
                cache.files.forEach(function (item) {
                    var entry = { fileName: item.filepath, relpath: item.relpath };
                    if (item.isFile)
                        entry.totalBytes = item.filesize;
                    transfer.files[item.filepath] = entry;
                });
                if (K7Accounts.isMediaLibrary(recipient)) {
                    if (selection.agency && selection.agency.id)
                        transfer.agencyId = selection.agency.id;
                    if (selection.asset && selection.asset.id)
                        transfer.assetId = selection.asset.id;
                    if (selection.file && selection.file.id)
                        transfer.fileId = selection.file.id;
                    if (selection.k7Type)
                        transfer.k7Type = selection.k7Type;
                }
                if (K7Accounts.isProjects(recipient) && selection.project && selection.destination)
                    transfer.description = angular.toJson({ project: selection.project, folder: selection.destination });
                if (formData)
                    transfer.formData = formData;
                if (selection.destination)
                    transfer.selectedDestination = selection.destination;
                return { uploads: { '@1': transfer } };
            }
        };
        return upload;
    }]);
