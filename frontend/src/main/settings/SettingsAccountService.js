// The account tab's form model, mapped from and back to the signed-in user's map.
angular.module('hv.Main.Settings').factory('SettingsAccountService', ['UtilsService', function (UtilsService) {
    function text(value) { return typeof value === 'string' ? value : ''; }

    return {
        toModel: function (user) {
            user = user || {};
            var phones = Object.keys(user.phoneNumber || {});
            return {
                firstName: text(user.firstName),
                lastName: text(user.lastName),
                email: user.jabberid ? UtilsService.accountToEmail(user.jabberid) : '',
                phone: phones.length ? phones[0] : '',
                country: text(user.userCountry),
                city: text(user.userCity),
                company: text(user.organization),
                website: text(user.url)
            };
        },

        // The user map extended by the model.
        toUser: function (user, model) {
            var result = angular.copy(user || {});
            var phone = text(model.phone);
            var numbers = angular.copy((user && user.phoneNumber) || {});
            var first = Object.keys(numbers)[0];
            result.firstName = text(model.firstName);
            result.lastName = text(model.lastName);
            // The form edits the first number only; the others stay as they were.
            if (first !== phone) {
                var others = numbers;
                delete others[first];
                numbers = {};
                if (phone)
                    numbers[phone] = { number: phone, type: 1 };
                angular.extend(numbers, others);
            }
            result.phoneNumber = numbers;
            if (model.email)
                result.jabberid = UtilsService.emailToAccount(model.email);
            result.userCountry = text(model.country);
            result.userCity = text(model.city);
            result.organization = text(model.company);
            result.url = text(model.website);
            return result;
        }
    };
}]);
