import logo from './assets/tovik.png';

export default function App() {
  return (
    <main className="app">
      <section className="stage empty-stage">
        <div className="empty">
          <img className="empty-logo" src={logo} alt="TOVIK" />
        </div>
      </section>
    </main>
  );
}
