// Upload requests from links and from a second start of the program: looks up the K7 items they
// name, waits for the K7 destinations and opens the send view with them.
angular.module('hv.Main')
    .factory('UploadRequestService', ['$q', '$location', '$log', '$injector', 'HostEnv', 'DestinationsService',
        function ($q, $location, $log, $injector, HostEnv, DestinationsService) {
            function openSendView(json) {
                $location.path('/sendfile/' + JSON.stringify(json).replace(/\//g, '%2F'));
            }
            function projectAndFolder(request) {
                return $q.all([HostEnv.K7GetProjectRequest(request.agencyid, request.projectid),
                               HostEnv.K7GetFolderRequest(request.agencyid, request.folderid)]);
            }
            // The send view's cache takes the files of the request (the main module registers it here);
            // it answers once they are stored.
            var fileStore = null;
            function storeFiles(files) {
                if (!angular.isArray(files) || !files.length || !fileStore)
                    return $q.when();
                return $q.when(fileStore(files));
            }
            var service = {
                setFileStore: function (store) { fileStore = store; },
                handle: function (request) {
                    request = request || {};
                    var destinations = DestinationsService.getK7Destination();
                    var type = request.type;
                    if (!type) {
                        var stored = storeFiles(request.files);
                        // Without K7 ids there is nothing to look up: the ordinary send view.
                        if (!request.projectid && !request.folderid)
                            return $q.all([stored, destinations]).then(function () { $location.path('/sendfile/'); });
                        return $q.all([projectAndFolder(request), destinations, stored]).then(function (answers) {
                            var project = answers[0][0], folder = answers[0][1];
                            openSendView({ to: 'projects@morvanta', k7Type: 'projects',
                                           destination: { agency: project && project.agencyId, project: project,
                                                          folder: folder } });
                        });
                    }
                    if (type === 'attachment' && request.fileid || type === 'file_version' && request.fileid) {
                        return $q.all([projectAndFolder(request), HostEnv.K7GetFileRequest(request.agencyid, request.fileid),
                                       destinations]).then(function (answers) {
                            var project = answers[0][0], folder = answers[0][1];
                            openSendView({ to: 'projects@morvanta',
                                           k7Type: type === 'attachment' ? 'projectAttachments' : 'projectFileRevision',
                                           destination: { agency: project && project.agencyId, project: project,
                                                          folder: folder, file: answers[1] } });
                        });
                    }
                    if (type === 'attachment' && request.assetid) {
                        return $q.all([HostEnv.K7GetAssetRequest(request.agencyid, request.assetid), destinations])
                            .then(function (answers) {
                                openSendView({ to: 'library@morvanta', k7Type: 'libraryAttachments',
                                               destination: { agency: request.agencyid, asset: answers[0] } });
                            });
                    }
                    $log.warn('UploadRequestService: ignored request of type ' + type);
                    return $q.when();
                }
            };
            return service;
        }]);
