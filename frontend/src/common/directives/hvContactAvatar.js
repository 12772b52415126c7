// An image of a contact's avatar: a built-in picture until the avatar arrives. The attribute holds
// an account text or a contact.
angular.module('hv.Common')
    .directive('hvContactAvatar', ['APP_CONFIG', 'AccountAddress', 'ContactAvatarService', 'ContactLookup',
        function (APP_CONFIG, AccountAddress, ContactAvatarService, ContactLookup) {
            function escape(text) {
                return String(text).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
            }
            var formAccount = new RegExp('^form[a-z0-9]{24}' + escape(APP_CONFIG.JID_SUFFIX) + '$');
            function placeholder(subject) {
                if (typeof subject === 'string') {
                    // A person's account holds an address as its user part.
                    var person = AccountAddress.userOf(subject).indexOf('@') >= 0;
                    return person ? ContactAvatarService.getDefaultAvatarAsDataUri()
                                  : ContactAvatarService.getProjectAvatarAsDataUri();
                }
                var account = subject.getAccount ? subject.getAccount() : subject.account;
                if (formAccount.test(String(account)))
                    return ContactAvatarService.getFormAvatarAsDataUri();
                return ContactLookup.isDestination(subject) ? ContactAvatarService.getProjectAvatarAsDataUri()
                                                           : ContactAvatarService.getDefaultAvatarAsDataUri();
            }
            return {
                restrict: 'A',
                scope: { subject: '=hvContactAvatar' },
                template: '<img class="hv-contact-avatar" alt="">',
                link: function (scope, element, attrs) {
                    var image = element.find('img')[0];
                    ['width', 'height'].forEach(function (side) {
                        var limit = Number(attrs['max' + side.charAt(0).toUpperCase() + side.slice(1)]) || 200;
                        var value = Number(attrs[side]);
                        if (value)
                            image.setAttribute(side, String(value > limit ? 200 : value));
                    });
                    scope.$watch('subject', function (subject) {
                        image.title = 'Contact Avatar';
                        if (!subject)
                            return;
                        var account = typeof subject === 'string' ? subject
                                    : (subject.getAccount ? subject.getAccount() : subject.account);
                        var contact = typeof subject === 'string' ? ContactLookup.find(subject) : subject;
                        if (contact)
                            image.title = ContactLookup.name(contact) || 'Contact Avatar';
                        image.src = placeholder(subject);
                        ContactAvatarService.updateNode(image, String(account));
                    });
                }
            };
        }]);
