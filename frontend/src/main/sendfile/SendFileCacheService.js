// What the send screen holds: title, description, recipients and the files and folders to
// send. It outlives the screen until a send succeeds or the user signs out.
angular.module('hv.Main.SendFile')
    .factory('SendFileCacheService', ['SystemCleanerService', function (SystemCleanerService) {
        var cache;
        function empty() {
            return { name: '', description: '', recipients: [], files: [], fileCount: 0 };
        }
        function firstSegment(relpath) { return String(relpath).split('/')[0]; }
        function isTopLevel(item) { return String(item.relpath).indexOf('/') < 0; }
        // Inside path, segment by segment: "a" holds "a" and "a/b", never "ab".
        function within(path, root) {
            path = String(path);
            root = String(root);
            return path === root || path.indexOf(root.replace(/\/+$/, '') + '/') === 0;
        }
        function sizeOf(item) { return item.isFolder ? item.foldersize : item.filesize; }

        // Folders first, and each folder's count and size from the files below it.
        function arranged(list) {
            var folders = [], files = [], byRelpath = {};
            angular.forEach(list || [], function (item) {
                item = angular.copy(item);
                if (item.isFolder) {
                    item.filecount = 0;
                    item.foldersize = 0;
                    folders.push(item);
                    byRelpath[item.relpath] = item;
                } else {
                    files.push(item);
                }
            });
            files.forEach(function (file) {
                var folder = String(file.relpath).indexOf('/') > 0 ? byRelpath[firstSegment(file.relpath)] : undefined;
                if (folder) {
                    folder.filecount += 1;
                    folder.foldersize += Number(file.filesize) || 0;
                }
            });
            return folders.concat(files);
        }

        var service = {
            arranged: arranged,
            within: within,
            saveFiles: function (list) {
                cache.files = arranged(list);
                cache.fileCount = cache.files.filter(function (item) { return item.isFile; }).length;
            },
            loadFiles: function () { return angular.copy(cache.files); },
            // Top-level entries by relpath; null when there are none.
            loadVisibleItems: function () {
                if (!cache.files.length)
                    return null;
                var visible = {};
                cache.files.forEach(function (item) {
                    if (isTopLevel(item))
                        visible[item.relpath] = angular.copy(item);
                });
                return visible;
            },
            visibleList: function (list) {
                return arranged(list).filter(isTopLevel);
            },
            saveForm: function (form) {
                form = form || {};
                cache.name = form.name || '';
                cache.description = form.description || '';
                cache.recipients = angular.copy(form.recipients || []);
            },
            loadForm: function () {
                return { name: cache.name, description: cache.description, recipients: angular.copy(cache.recipients) };
            },
            loadTransfer: function () { return angular.copy(cache); },
            clearCache: function () { cache = empty(); },
            areThereEmptyFolders: function (list) {
                return arranged(list || cache.files).some(function (item) {
                    return item.isFolder && isTopLevel(item) && item.filecount === 0;
                });
            },
            removeEmptyFolders: function () {
                service.saveFiles(cache.files.filter(function (item) {
                    return !(item.isFolder && item.filecount === 0 && item.foldersize === 0);
                }));
            },
            // New entries join the list: one with the relpath of a listed entry replaces it, unless
            // both are the same file of the same size (then the new one is dropped).
            merged: function (newItems) {
                var list = angular.copy(cache.files);
                angular.forEach(newItems || [], function (item) {
                    for (var i = 0; i < list.length; i++) {
                        if (list[i].relpath === item.relpath) {
                            if (!(list[i].filepath === item.filepath && sizeOf(list[i]) === sizeOf(item)))
                                list[i] = angular.copy(item);
                            return;
                        }
                    }
                    list.push(angular.copy(item));
                });
                return list;
            },
            addItems: function (newItems) { service.saveFiles(service.merged(newItems)); },
            // A visible entry and everything below it.
            removeItem: function (item) {
                service.saveFiles(cache.files.filter(function (entry) {
                    return !(within(entry.filepath, item.filepath) && within(entry.relpath, item.relpath));
                }));
            },
            removeAll: function () { service.saveFiles([]); }
        };
        cache = empty();
        SystemCleanerService.register('sendfile', service.clearCache);
        return service;
    }]);
