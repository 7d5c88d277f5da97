/*
 * proof.js: how a test creative shows the state it reached, for a test or a person to read.
 * The page loads it in its head, naming itself:
 *   <script src="/creatives/lib/proof.js" data-ad="NAME" data-mark="ID"></script>
 *   check(ok, what)  notes a check that failed
 *   finish()         once: turns the mark (element ID, else the page) green, or red after a
 *                    failed check or a script error (which finishes at once); loads
 *                    /beacon/NAME?state=...; tells the host by an app event
 * window.creativeState holds the state reached ("ready" or "failed").
 */
(function (window, document) {
  'use strict';

  var me = document.currentScript;
  var ad = me.getAttribute('data-ad');
  var mark = me.getAttribute('data-mark');
  var problems = [];

  function check(ok, what) { if (!ok) problems.push(what); }

  function finish() {
    if (window.creativeState) return;
    var ok = problems.length === 0;
    window.creativeState = ok ? 'ready' : 'failed';
    ((mark ? document.getElementById(mark) : document.body) || document.documentElement).style.background =
        ok ? '#00a050' : '#dc0000';
    new Image().src = '/beacon/' + ad + '?state=' + window.creativeState +
        (ok ? '' : '&why=' + encodeURIComponent(problems.join('; ')));
    // The host hears it through a frame of its own once the page has loaded, so the message
    // never stands in the way of the page's own load.
    function tell() {
      var bridge = document.createElement('iframe');
      bridge.style.display = 'none';
      bridge.src = 'qomb://a/appEvent?name=' + ad + '&info=' + window.creativeState;
      document.documentElement.appendChild(bridge);
    }
    if (document.readyState === 'complete') setTimeout(tell, 0);
    else window.addEventListener('load', function () { setTimeout(tell, 0); });
  }

  window.onerror = function (message, source, line) { problems.push(message + ' (line ' + line + ')'); finish(); };
  window.check = check;
  window.finish = finish;
})(window, document);
