// Collects the results of the page unit tests for the runner (window.hvUnitResult).
(function () {
    'use strict';
    var result = { done: false, passed: 0, failed: 0, pending: 0, failures: [], errors: [] };
    window.hvUnitResult = result;
    window.addEventListener('error', function (event) {
        result.errors.push(String(event.message) + ' at ' + event.filename + ':' + event.lineno);
    });
    // "?only=<text>" runs the test cases whose full name starts with the text. Set when the page
    // has loaded, after the runner's own configuration.
    var only = new URLSearchParams(window.location.search).get('only');
    if (only) {
        var loaded = window.onload;
        window.onload = function () {
            jasmine.getEnv().configure({
                specFilter: function (testCase) { return testCase.getFullName().indexOf(only) === 0; }
            });
            if (loaded)
                loaded.apply(this, arguments);
        };
    }
    jasmine.getEnv().addReporter({
        specDone: function (testCase) {
            if (testCase.status === 'passed')
                result.passed += 1;
            else if (testCase.status === 'failed') {
                result.failed += 1;
                result.failures.push(testCase.fullName + '\n    ' + testCase.failedExpectations.map(function (e) {
                    return e.message + (e.stack ? '\n      ' + String(e.stack).split('\n').slice(0, 4).join('\n      ') : '');
                }).join('\n    '));
            } else
                result.pending += 1;
        },
        jasmineDone: function (info) {
            (info.failedExpectations || []).forEach(function (e) { result.errors.push(e.message); });
            result.done = true;
        }
    });
})();
