// The welcome banner the frame shows above the Home page header.
import agentPuppy from '../assets/display/korvane-agent-puppy-v1.png';

export function WelcomeBanner() {
  return (
    <section className="welcome-banner" aria-label="Meet your AI protection team">
      <div className="welcome-art">
        <img
          src={agentPuppy}
          alt="KORVANE agent and robot puppy protection team"
          width={1062}
          height={354}
          decoding="async"
        />
      </div>
      <div className="welcome-text">
        <div className="eyebrow">YOUR AI. YOUR BOUNDARIES.</div>
        <h2>A friendly face. A watchful companion.</h2>
        <p>Understand agent activity and choose what happens next.</p>
      </div>
    </section>
  );
}
