// The page's built-in pictures as data URLs (200 x 200): a person, a form and a project.
angular.module('hv.Common')
    .constant('HvImages', (function () {
        function svg(body) {
            return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(
                '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 200 200">' +
                '<rect width="200" height="200" fill="#d5dde3"/>' + body + '</svg>');
        }
        return {
            defaultAvatar: svg('<circle cx="100" cy="78" r="38" fill="#8ea1b0"/>' +
                               '<path d="M30 190c4-46 34-70 70-70s66 24 70 70z" fill="#8ea1b0"/>'),
            formAvatar: svg('<rect x="52" y="30" width="96" height="140" rx="8" fill="#8ea1b0"/>' +
                            '<path d="M70 70h60M70 100h60M70 130h40" stroke="#d5dde3" stroke-width="10"/>'),
            projectAvatar: svg('<path d="M28 60h56l14 16h74v94H28z" fill="#276483"/>'),
            fileIcon: svg('<path d="M56 24h62l30 30v122H56z" fill="#8ea1b0"/><path d="M118 24v30h30" fill="#d5dde3"/>')
        };
    })());
