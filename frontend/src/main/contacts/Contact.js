// One entry of the contact list: a person of the roster, or a K7 destination.
angular.module('hv.Main.Contacts').factory('Contact', function () {
    function Contact(name, account, online, destination) {
        this.name = name;
        this.account = account;
        this.online = online === true;
        if (destination !== undefined && destination !== null)
            this.destination = destination;
    }

    Contact.prototype.getName = function () { return this.name; };
    Contact.prototype.getAccount = function () { return this.account; };
    Contact.prototype.getDestination = function () { return this.destination; };
    Contact.prototype.isOnline = function () { return this.online === true; };
    Contact.prototype.isDestination = function () { return this.destination !== undefined; };
    // A person who wrote first and is not on the roster: listed, but not a contact held yet.
    Contact.prototype.isKnownOnlyLocally = function () { return this.localOnly === true; };

    return Contact;
});
