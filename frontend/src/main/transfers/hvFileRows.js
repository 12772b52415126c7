// The rows of a transfer's file list that the window can show, and a few more: a transfer of
// thousands of files builds a screenful of rows, and only these ask the program for their icons.
// Sets on the scope fileRows ({index, file}, to be repeated by index, so that a push of the same
// transfer keeps its rows and their icons) and the heights of the rows not built above and below.
angular.module('hv.Main.Transfers')
    .directive('hvFileRows', ['$window', '$document', function ($window, $document) {
        var ROW = 38, SPARE = 4;
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                var files = [];
                var first = 0;
                function firstShown() {
                    var shown = Math.ceil(($window.innerHeight || 0) / ROW) + SPARE;
                    var above = Math.floor(-element[0].getBoundingClientRect().top / ROW) - SPARE / 2;
                    return { first: Math.max(0, Math.min(above, files.length - shown)), count: shown };
                }
                function build() {
                    var shown = firstShown();
                    first = shown.first;
                    scope.fileRows = files.slice(first, first + shown.count).map(function (file, i) {
                        return { index: first + i, file: file };
                    });
                    scope.filesAbove = first * ROW;
                    scope.filesBelow = Math.max(0, files.length - first - scope.fileRows.length) * ROW;
                }
                // Whatever element scrolls the view, its scroll reaches the document's capture.
                function scrolled() {
                    if (firstShown().first !== first)
                        scope.$apply(build);
                }
                $document[0].addEventListener('scroll', scrolled, true);
                angular.element($window).on('resize', scrolled);
                scope.$on('$destroy', function () {
                    $document[0].removeEventListener('scroll', scrolled, true);
                    angular.element($window).off('resize', scrolled);
                });
                scope.$watch(attrs.hvFileRows, function (list) {
                    files = list || [];
                    build();
                });
            }
        };
    }]);
