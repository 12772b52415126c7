// Turns one push key and its value into a host event: the subject is the key up to its first "/",
// the argument what lies between the first and the second "/".
angular.module('hv.Common')
    .factory('HostEvtFactory', function () {
        var types = {
            EVT_NOTIFICATION: 'events',
            EVT_CHAT_MESSAGES: 'messages',
            EVT_INCOMING_TRANSFER: 'downloads',
            EVT_OUTGOING_TRANSFER: 'uploads',
            EVT_CONTACTS: 'contacts',
            EVT_LOGGED_IN_USER: 'loggedInUser',
            EVT_UPLOAD_FIELDS_DATA: 'uploadFieldsData',
            EVT_UPLOAD_REQUEST: 'uploadrequest',
            EVT_REMOVE_DOWNLOAD: 'removeDownload',
            EVT_REMOVE_UPLOAD: 'removeUpload'
        };
        var subjects = Object.keys(types).map(function (name) { return types[name]; });

        function isEmpty(data) {
            return data === undefined || data === null || data === '';
        }

        return {
            types: types,
            subjects: function () { return subjects.slice(); },
            isSubject: function (topic) { return subjects.indexOf(topic) >= 0; },
            // An event without subject or data is empty ({}) and reaches nobody.
            getEvent: function (key, data) {
                var parts = String(key || '').split('/');
                var event = {};
                if (!parts[0] || isEmpty(data))
                    return event;
                event.type = parts[0];
                event.data = data;
                if (parts.length > 1)
                    event.args = parts[1];
                // The engine pushes a new upload as the whole "uploads" map: its one transfer.
                if (event.type === 'uploads' && event.args === undefined && angular.isObject(data)) {
                    var first = Object.keys(data)[0];
                    if (first !== undefined && /^-?\d+$/.test(first)) {
                        event.args = first;
                        event.data = data[first];
                    }
                }
                return event;
            }
        };
    });
