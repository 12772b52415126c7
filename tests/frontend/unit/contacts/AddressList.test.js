// Addresses as they are pasted or typed into the add form.
describe('a list of addresses', function () {
    var AddressList;
    beforeEach(module('hv.Common', 'hv.Main.Notifications', 'hv.Main.Chats', 'hv.Main.Contacts'));
    beforeEach(inject(function (_AddressList_) { AddressList = _AddressList_; }));

    it('is split at commas, semicolons, blanks and line breaks in any mix, the text after the last one still typed', function () {
        [
            ['a@x.com, b@x.com, ', ['a@x.com', 'b@x.com'], ''],
            ['a@x.com;b@x.com\nc@x.com\r\n\td@x.com,,  e@x', ['a@x.com', 'b@x.com', 'c@x.com', 'd@x.com'], 'e@x'],
            ['a@x.com', [], 'a@x.com'],
            ['', [], '']
        ].forEach(function (row) {
            expect(AddressList.split(row[0])).withContext(row[0]).toEqual({ entries: row[1], rest: row[2] });
        });
        expect(AddressList.all(' a@x.com\nb@x.com ')).toEqual(['a@x.com', 'b@x.com']);
    });

    it('holds each address once, whatever its case', function () {
        expect(AddressList.unique(['Paul@x.com', 'quinn@x.com', 'paul@X.com', 'quinn@x.com'])).toEqual(['Paul@x.com', 'quinn@x.com']);
    });
});
