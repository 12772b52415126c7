describe('the filters', function () {
    var $filter;
    beforeEach(module('hv.Common'));
    beforeEach(inject(function (_$filter_) { $filter = _$filter_; }));

    it('write byte counts and speeds short', function () {
        var amount = $filter('dataAmountFilter'), speed = $filter('connectionSpeedFilter');
        [[0, undefined, '0B'], ['abc', undefined, '0B'], [null, undefined, '0B'], [1023, undefined, '1023.0B'],
         [1024, undefined, '1.0KB'], [1536, undefined, '1.5KB'], [1536, 2, '1.50KB'], [5 * Math.pow(1024, 3), 0, '5GB'],
         [Math.pow(1024, 6), 1, '1.0?B']].forEach(function (row) {
            expect(amount(row[0], row[1])).toBe(row[2]);
        });
        [[0, '0 B/s'], ['x', '-/-'], [undefined, '-/-'], [2048, '2.0 KB/s'], [3 * Math.pow(1024, 2), '3.0 MB/s'],
         [Math.pow(1024, 6), '1.0 ???']].forEach(function (row) {
            expect(speed(row[0])).toBe(row[1]);
        });
    });

    it('write days of the month with their suffix, also inside a date format', function () {
        var day = $filter('dayAndSuffixFilter'), ordinal = $filter('ordinalDate');
        [[1, '1st'], [2, '2nd'], [3, '3rd'], [4, '4th'], [11, '11th'], [12, '12th'], [13, '13th'], [21, '21st'],
         [22, '22nd'], [23, '23rd'], [31, '31st']].forEach(function (row) {
            expect(day(new Date(2026, 0, row[0]))).toBe(row[1]);
        });
        var date = new Date(2026, 2, 22, 9, 5).getTime();
        expect(ordinal(date, 'd MMMM yyyy')).toBe('22nd March 2026');
        expect(ordinal(date, 'dd.MM.')).toBe('22.03.');
        expect(ordinal(date, "EEEE 'd' d")).toBe('Sunday d 22nd');
    });

    it('start a list at an index', function () {
        expect($filter('startFrom')([1, 2, 3], 1)).toEqual([2, 3]);
        expect($filter('startFrom')([1, 2, 3], '2')).toEqual([3]);
    });
});
