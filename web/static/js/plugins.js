// Makes sure a console exists, so that a stray logging call cannot break a page in an
// old browser; a method the browser lacks becomes one that does nothing.
(function () {
    var noop = function () {};
    var methods = [
        'assert', 'clear', 'count', 'debug', 'dir', 'dirxml', 'error',
        'exception', 'group', 'groupCollapsed', 'groupEnd', 'info', 'log',
        'markTimeline', 'profile', 'profileEnd', 'table', 'time', 'timeEnd',
        'timeline', 'timelineEnd', 'timeStamp', 'trace', 'warn'
    ];
    var console = (window.console = window.console || {});
    var i;

    for (i = 0; i < methods.length; i++) {
        if (!console[methods[i]]) {
            console[methods[i]] = noop;
        }
    }
}());

// More plug-ins go here.
