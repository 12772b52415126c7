// The system icon of a file path (the built-in file picture for an empty path), titled with the path.
angular.module('hv.Main')
    .directive('hvFileIcon', ['HostEnv', 'HvImages', function (HostEnv, HvImages) {
        return {
            restrict: 'A',
            scope: { path: '=hvFileIcon' },
            template: '<img class="hv-file-icon" alt="">',
            link: function (scope, element, attrs) {
                var image = element.find('img')[0];
                var width = Number(attrs.width) || 32, height = Number(attrs.height) || 32;
                image.width = width;
                image.height = height;
                scope.$watch('path', function (path) {
                    image.title = path || '';
                    if (!path) {
                        image.src = HvImages.fileIcon;
                        return;
                    }
                    HostEnv.getFileIcon(path, width, height).then(function (icon) {
                        if (icon)
                            return icon;
                        return HostEnv.getDefaultFileIcon(width, height);
                    }).then(function (icon) {
                        if (scope.path === path)
                            image.src = icon || HvImages.fileIcon;
                    });
                });
            }
        };
    }]);
