describe('the K7 destination panel', function () {
    var $scope, $rootScope, $timeout, Selected, PanelState, selected;

    beforeEach(module('hv.Main'));
    beforeEach(module(function ($provide) {
        // The contacts module keeps the panel's saved path; a plain copy stands in for it here.
        $provide.factory('DestinationPanelStateService', function () {
            var open = false, levels = [];
            return {
                isOpen: function () { return open; }, setOpen: function (flag) { open = flag; },
                getLevels: function () { return angular.copy(levels); }, setLevels: function (l) { levels = angular.copy(l); },
                reset: function () { open = false; levels = []; }
            };
        });
    }));
    beforeEach(inject(function (_$rootScope_, _$timeout_, $controller, SelectedDestinationService,
                                DestinationPanelStateService) {
        $rootScope = _$rootScope_;
        $timeout = _$timeout_;
        Selected = SelectedDestinationService;
        PanelState = DestinationPanelStateService;
        Selected.setAvailableAgencies('projects', [{ id: 'agency-demo', name: 'Demo' }]);
        Selected.setSelectedAgencyId('agency-demo');
        selected = [];
        $rootScope.$on('hvDestinationPanel/selected', function (event, folder) { selected.push(folder); });
        $scope = $rootScope.$new();
        $controller('ProjectDestinationPanelController', { $scope: $scope });
    }));

    function answerLast(factory, body) {
        hvFake.services.last(factory).answer(body);
        $rootScope.$digest();
    }
    function page(key, names, last) {
        var body = { summary: { last: last } };
        body[key] = names.map(function (name) { return { id: 'id-' + name, name: name, isWritable: name !== 'Locked' }; });
        return body;
    }

    it('pages through the projects of the agency until the last page', function () {
        expect(hvFake.services.last('createK7ListProjectsRequest').args).toEqual(['agency-demo', '', 1, 15]);
        answerLast('createK7ListProjectsRequest', page('projects', ['A', 'B'], false));
        $scope.loadMore();
        expect(hvFake.services.last('createK7ListProjectsRequest').args[2]).toBe(2);
        answerLast('createK7ListProjectsRequest', page('projects', ['C'], true));
        expect($scope.panel.items.map(function (i) { return i.name; })).toEqual(['A', 'B', 'C']);
        var asked = hvFake.services.requests.length;
        $scope.loadMore();
        expect(hvFake.services.requests.length).toBe(asked);
    });

    it('goes down into a project and a folder, back up with the search restored, and selects a folder', function () {
        answerLast('createK7ListProjectsRequest', page('projects', ['Harbour'], true));
        $scope.panel.search = 'harb';
        $scope.open($scope.panel.items[0]);
        expect($scope.panel.search).toBe('');
        expect(hvFake.services.last('createK7ListProjectFoldersRequest').args).toEqual(['agency-demo', 'id-Harbour', '', 1, 15]);
        answerLast('createK7ListProjectFoldersRequest', page('folders', ['Rushes', 'Locked'], true));
        $scope.open($scope.panel.items[1]);
        expect($scope.panel.levels.length).toBe(1);
        $scope.open($scope.panel.items[0]);
        expect(hvFake.services.last('createK7ListFolderRequest').args).toEqual(['agency-demo', 'id-Rushes', '', 1, 15]);
        answerLast('createK7ListFolderRequest', page('folders', [], true));
        expect($scope.emptyText()).toBe('This folder has no subfolders');
        expect($scope.canSelectCurrent()).toBe(true);
        $scope.selectCurrent();
        expect(Selected.getSelectedDestination().name).toBe('Rushes');
        expect(Selected.getSelectedProject().name).toBe('Harbour');
        expect(PanelState.getLevels().map(function (l) { return l.item.name; })).toEqual(['Harbour']);
        expect(selected.length).toBe(1);
        $scope.back();
        $scope.back();
        expect($scope.panel.search).toBe('harb');
    });

    it('shows an error with a restart that asks again from the first page', function () {
        answerLast('createK7ListProjectsRequest', { error: 500, errorString: 'boom' });
        expect($scope.panel.error).toBe(true);
        expect($scope.panel.items).toEqual([]);
        $scope.restart();
        expect(hvFake.services.last('createK7ListProjectsRequest').args[2]).toBe(1);
    });

    it('searches 700 ms after the last key', function () {
        var asked = hvFake.services.requests.length;
        $scope.panel.search = 'cam';
        $scope.searchChanged();
        $timeout.flush(600);
        $scope.searchChanged();
        $timeout.flush(600);
        expect(hvFake.services.requests.length).toBe(asked);
        $timeout.flush(100);
        expect(hvFake.services.last('createK7ListProjectsRequest').args[1]).toBe('cam');
    });
});
